#include "alarm_sound.h"

#include <canberra.h>

#include <QApplication>
#include <QLibrary>
#include <QThreadPool>
#include <mutex>

#include "korvel/host/alarm_mode.h"

namespace korvel::host {

namespace {

// The few calls of libcanberra the alarm needs, resolved at run time: the
// library and its sound service stay out of every process but an alarm's,
// and a machine without it falls back to the bell.
struct CanberraApi {
  decltype(&ca_context_create) create = nullptr;
  decltype(&ca_context_destroy) destroy = nullptr;
  decltype(&ca_context_change_props_full) changeProps = nullptr;
  decltype(&ca_context_play_full) playFull = nullptr;
  decltype(&ca_context_cancel) cancel = nullptr;
  decltype(&ca_proplist_create) proplistCreate = nullptr;
  decltype(&ca_proplist_destroy) proplistDestroy = nullptr;
  decltype(&ca_proplist_sets) proplistSets = nullptr;

  bool load() {
    QLibrary library(QStringLiteral("canberra"), 0);
    if (!library.load()) return false;
    const auto resolve = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
      return function != nullptr;
    };
    return resolve(create, "ca_context_create") && resolve(destroy, "ca_context_destroy") &&
           resolve(changeProps, "ca_context_change_props_full") &&
           resolve(playFull, "ca_context_play_full") && resolve(cancel, "ca_context_cancel") &&
           resolve(proplistCreate, "ca_proplist_create") &&
           resolve(proplistDestroy, "ca_proplist_destroy") &&
           resolve(proplistSets, "ca_proplist_sets");
  }
};

// A property list freed with its owner.
class Properties {
 public:
  explicit Properties(const CanberraApi& api) : api_(api) {
    if (api_.proplistCreate(&list_) != CA_SUCCESS) list_ = nullptr;
  }
  ~Properties() {
    if (list_ != nullptr) api_.proplistDestroy(list_);
  }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  bool set(const char* key, const char* value) {
    return list_ != nullptr && api_.proplistSets(list_, key, value) == CA_SUCCESS;
  }
  [[nodiscard]] ca_proplist* get() const { return list_; }

 private:
  const CanberraApi& api_;
  ca_proplist* list_ = nullptr;
};

class ThemeSoundPlayer final : public AlarmSoundPlayer {
 public:
  ThemeSoundPlayer() {
    // One thread, so that the library sees one call at a time.
    worker_.setMaxThreadCount(1);
  }

  ~ThemeSoundPlayer() override {
    {
      const std::lock_guard lock(mutex_);
      done_ = nullptr;
    }
    worker_.waitForDone();
    if (context_ != nullptr) api_.destroy(context_);
  }

  void play(std::function<void(bool played)> done) override {
    {
      const std::lock_guard lock(mutex_);
      done_ = std::move(done);
    }
    worker_.start([this] {
      if (!open()) {
        finish(false);
        return;
      }
      Properties sound(api_);
      if (!sound.set(CA_PROP_EVENT_ID, "alarm-clock-elapsed") ||
          !sound.set(CA_PROP_EVENT_DESCRIPTION, AlarmDialog::kInstruction) ||
          // Played afresh each time from the theme: no sample left in the
          // sound server's cache after the alarm.
          !sound.set(CA_PROP_CANBERRA_CACHE_CONTROL, "never")) {
        finish(false);
        return;
      }
      if (api_.playFull(context_, kSoundId, sound.get(), &ThemeSoundPlayer::ended, this) !=
          CA_SUCCESS) {
        finish(false);
      }
    });
  }

  void stop() override {
    worker_.start([this] {
      if (context_ != nullptr) (void)api_.cancel(context_, kSoundId);
    });
  }

 private:
  static constexpr std::uint32_t kSoundId = 1;

  // On the worker. The first call loads the library and opens the context;
  // a failure stays for the rest of the alarm.
  bool open() {
    if (context_ != nullptr) return true;
    if (failed_) return false;
    failed_ = true;
    if (!api_.load() || api_.create(&context_) != CA_SUCCESS) {
      context_ = nullptr;
      return false;
    }
    Properties application(api_);
    if (application.set(CA_PROP_APPLICATION_NAME, "Korvel") &&
        application.set(CA_PROP_APPLICATION_ID, "app.korvel.Korvel") &&
        application.set(CA_PROP_APPLICATION_ICON_NAME, "korvel")) {
      (void)api_.changeProps(context_, application.get());
    }
    failed_ = false;
    return true;
  }

  // On the sound service's thread when the sound ends or is cut short.
  static void ended(ca_context* /*context*/, std::uint32_t /*id*/, int error, void* self) {
    static_cast<ThemeSoundPlayer*>(self)->finish(error == CA_SUCCESS || error == CA_ERROR_CANCELED);
  }

  void finish(bool played) {
    std::function<void(bool)> done;
    {
      const std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    if (done) done(played);
  }

  CanberraApi api_;
  ca_context* context_ = nullptr;
  bool failed_ = false;
  std::mutex mutex_;
  std::function<void(bool)> done_;
  QThreadPool worker_;
};

class BellPlayer final : public AlarmSoundPlayer {
 public:
  void play(std::function<void(bool played)> done) override {
    const bool widgets = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    if (widgets) QApplication::beep();
    done(widgets);
  }
  void stop() override {}
};

}  // namespace

std::unique_ptr<AlarmSoundPlayer> makeThemeSoundPlayer() {
  return std::make_unique<ThemeSoundPlayer>();
}

std::unique_ptr<AlarmSoundPlayer> makeBellPlayer() { return std::make_unique<BellPlayer>(); }

AlarmRinger::AlarmRinger(std::vector<std::unique_ptr<AlarmSoundPlayer>> players, int pauseMs)
    : players_(std::move(players)) {
  pause_.setSingleShot(true);
  pause_.setInterval(pauseMs);
  connect(&pause_, &QTimer::timeout, this, &AlarmRinger::playCurrent);
}

AlarmRinger::~AlarmRinger() {
  stop();
  // A player's last word may still be posted here; it is dropped with this object.
  players_.clear();
}

void AlarmRinger::start() {
  if (ringing_) return;
  ringing_ = true;
  playCurrent();
}

void AlarmRinger::stop() {
  ringing_ = false;
  pause_.stop();
  if (playing_ && current_ < players_.size()) players_[current_]->stop();
}

void AlarmRinger::playCurrent() {
  if (!ringing_ || playing_ || pause_.isActive() || current_ >= players_.size()) return;
  playing_ = true;
  const std::size_t index = current_;
  players_[index]->play([this, index](bool played) {
    QMetaObject::invokeMethod(
        this, [this, index, played] { finished(index, played); }, Qt::QueuedConnection);
  });
}

void AlarmRinger::finished(std::size_t player, bool played) {
  playing_ = false;
  if (!played && player == current_) ++current_;
  if (!ringing_) return;
  if (played) {
    pause_.start();
  } else {
    playCurrent();
  }
}

}  // namespace korvel::host

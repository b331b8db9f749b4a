#include "self_test.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>

#include "korvel/host/platform/process_clock.h"

namespace korvel::host {

namespace {

constexpr int kSelfTestTimeoutMs = 30000;
constexpr int kPollIntervalMs = 10;

long long msSinceProcessStart() {
  const auto elapsed = platform::timeSinceProcessStart();
  return elapsed ? static_cast<long long>(elapsed->count()) : -1LL;
}

// The key of an enum property (the root screen's "status"), or an empty text.
QByteArray enumKey(const QObject& object, const char* name) {
  const QMetaObject* meta = object.metaObject();
  const int index = meta->indexOfProperty(name);
  if (index < 0) return {};
  const QMetaProperty property = meta->property(index);
  if (!property.isEnumType()) return {};
  return property.enumerator().valueToKey(property.read(&object).toInt());
}

// Follows one start. The module is known here only by the object names and
// properties its root screen and home screen publish; nothing of it is linked.
class SelfTestRun : public QObject {
 public:
  explicit SelfTestRun(QQuickWindow& window) : QObject(&window), window_(&window) {
    // Runs on the render thread while the UI thread waits: a frame whose
    // scene was synchronised after the home screen was ready shows it.
    connect(
        &window, &QQuickWindow::beforeSynchronizing, this,
        [this] {
          if (homeReady_.load()) homeSynced_.store(true);
        },
        Qt::DirectConnection);
    connect(&window, &QQuickWindow::frameSwapped, this, &SelfTestRun::frameSwapped);
    connect(&poll_, &QTimer::timeout, this, &SelfTestRun::check);
    poll_.start(kPollIntervalMs);
    QTimer::singleShot(kSelfTestTimeoutMs, this, &SelfTestRun::timedOut);
  }

 private:
  void frameSwapped() {
    if (!firstFrameSeen_) {
      firstFrameSeen_ = true;
      std::printf("korvel self-test: first frame %lld ms after process start\n",
                  msSinceProcessStart());
      std::fflush(stdout);
    }
    if (homeSynced_.load() && !finished_) {
      finished_ = true;
      std::printf("korvel self-test: home ready %lld ms after process start\n",
                  msSinceProcessStart());
      std::fflush(stdout);
      QCoreApplication::exit(0);
      return;
    }
    check();
  }

  void check() {
    if (finished_ || homeReady_.load() || window_ == nullptr) return;
    QObject* root = window_->findChild<QObject*>(QStringLiteral("bootstrap"));
    if (root == nullptr) return;
    stage_ = enumKey(*root, "status");
    if (stage_ == "Failed") {
      fail("the error page is shown: " + root->property("errorText").toString());
      return;
    }
    if (stage_ != "Ready") return;
    auto* home = window_->findChild<QQuickItem*>(QStringLiteral("homeScreen"));
    if (home == nullptr || !home->isVisible() || home->width() <= 0) return;
    QObject* controller = home->findChild<QObject*>(QStringLiteral("homeController"));
    // The controller has built its lists from the store at least once.
    if (controller == nullptr || controller->property("store").value<QObject*>() == nullptr ||
        controller->property("revision").toInt() <= 0 ||
        controller->property("tasks").value<QObject*>() == nullptr) {
      return;
    }
    homeReady_.store(true);
    poll_.stop();
    // A still screen draws no more frames by itself.
    window_->update();
  }

  void timedOut() {
    if (finished_) return;
    if (!firstFrameSeen_) {
      fail("no frame was drawn");
    } else if (homeReady_.load()) {
      fail("the home screen was ready but no frame showed it");
    } else {
      fail("the home screen did not appear (root screen status: " +
           (stage_.isEmpty() ? QStringLiteral("not found") : QString::fromLatin1(stage_)) + ")");
    }
  }

  void fail(const QString& why) {
    finished_ = true;
    poll_.stop();
    std::fprintf(stderr, "korvel self-test: failed after %lld ms: %s\n", msSinceProcessStart(),
                 qPrintable(why));
    std::fflush(stderr);
    QCoreApplication::exit(1);
  }

  QPointer<QQuickWindow> window_;
  QTimer poll_;
  QByteArray stage_;
  bool firstFrameSeen_ = false;
  bool finished_ = false;
  std::atomic<bool> homeReady_ = false;
  std::atomic<bool> homeSynced_ = false;
};

}  // namespace

bool isSelfTest(const std::vector<std::string>& arguments) {
  return arguments.size() == 2 && arguments[1] == "--self-test";
}

void armSelfTest(QQuickWindow& window) { new SelfTestRun(window); }

}  // namespace korvel::host

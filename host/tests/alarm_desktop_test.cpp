// The Linux alarm's presentation: the sound rung until an answer, the dialog
// window, the desktop notification on a private session bus with a stand-in
// notification service, and the real alarm process with neither display nor
// bus address reaching the user through that service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "alarm_presentation.h"
#include "alarm_sound.h"
#include "desktop_notification.h"
#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "process_support.h"
#include "support/child_process.h"
#include "support/dispatcher_calls.h"

// Readable failures: Qt's texts and JSON values as UTF-8.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in Qt's
// namespace. A JSON document holds an array or an object but no bare value, so the value is
// wrapped: the text stop prints as ["stop"].
inline void PrintTo(const QJsonValue& value, std::ostream* out) {
  *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel::List;
using channel::Map;
using channel::Value;

// Reminder times are milliseconds since the epoch, so this reads the wall clock; the durations
// measured in the tests use the steady clock instead.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path makeTemporaryFolder(const char* prefix) {
  // mkdtemp replaces the six X in place, so it needs a writable string, and creates the folder for
  // this user alone. A failure gives an empty path.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The tests read their children's output line by line.
class Child : public ::korvel::testing::Process {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
      : Process(arguments, environment, /*captureOutput=*/true) {}
};

// ---------------------------------------------------------------------------
// The sound

// What a recording player was asked; shared with the test once the ringer
// owns the player.
struct PlayerLog {
  // Calls are counted, including those of a player that cannot play; this is how a test sees that
  // a failing player was tried once.
  int plays = 0;
  int stops = 0;
  bool playing = false;
};

// Plays for `lengthMs` (forever when negative), or cannot play at all.
class RecordingPlayer final : public AlarmSoundPlayer {
 public:
  RecordingPlayer(std::shared_ptr<PlayerLog> log, bool works, int lengthMs)
      : log_(std::move(log)), works_(works) {
    ending_.setSingleShot(true);
    if (lengthMs >= 0) ending_.setInterval(lengthMs);
    // The timer is a member, so the connection ends with the player and cannot call into a
    // destroyed one.
    QObject::connect(&ending_, &QTimer::timeout, [this] { end(); });
    lengthMs_ = lengthMs;
  }
  void play(std::function<void(bool)> done) override {
    ++log_->plays;
    EXPECT_FALSE(log_->playing) << "played over a sound still playing";
    if (!works_) {
      // The failure is reported before play() returns, so the ringer also meets a callback that
      // runs inside its own call.
      done(false);
      return;
    }
    log_->playing = true;
    done_ = std::move(done);
    // With a negative length the timer is not started, and the sound lasts until stop().
    if (lengthMs_ >= 0) ending_.start();
  }
  void stop() override {
    ++log_->stops;
    // Stopping a sound reports its end through the same callback as a sound that ran out. When
    // nothing plays, the call is merely counted.
    if (log_->playing) end();
  }

 private:
  void end() {
    ending_.stop();
    log_->playing = false;
    // done_ is emptied before the callback runs, because the callback may call play() again and
    // store a new one. Clearing it afterwards would throw the new callback away.
    if (done_) std::exchange(done_, nullptr)(true);
  }

  std::shared_ptr<PlayerLog> log_;
  bool works_;
  int lengthMs_ = 0;
  QTimer ending_;
  std::function<void(bool)> done_;
};

struct PlayerScript {
  bool works = true;
  int lengthMs = 30;
};

std::unique_ptr<AlarmRinger> makeRinger(const std::vector<PlayerScript>& scripts,
                                        std::vector<std::shared_ptr<PlayerLog>>& logs,
                                        int pauseMs = 20) {
  std::vector<std::unique_ptr<AlarmSoundPlayer>> players;
  for (const PlayerScript& script : scripts) {
    // Logs are appended in the order of the scripts, so with an empty vector to start from,
    // logs[i] belongs to player i.
    logs.push_back(std::make_shared<PlayerLog>());
    players.push_back(
        std::make_unique<RecordingPlayer>(logs.back(), script.works, script.lengthMs));
  }
  return std::make_unique<AlarmRinger>(std::move(players), pauseMs);
}

// A 30 ms sound and the 20 ms pause make a round of about 50 ms, so 400 ms hold eight rounds, and
// nine starts when one falls on either edge. The lower bound of three leaves room for a busy
// machine. A silent player is held to exactly one try.
TEST(AlarmRingerTest, RingsUntilStoppedFallingBackToTheNextPlayer) {
  const struct {
    const char* name;
    std::vector<PlayerScript> players;
    std::vector<int> leastPlays;  // per player, over 400 ms
    std::vector<int> mostPlays;
  } cases[] = {
      {"one sound, repeated", {{true, 30}}, {3}, {9}},
      {"the first cannot play: the second rings", {{false, 0}, {true, 30}}, {1, 3}, {1, 9}},
      {"none can play: silent, each tried once", {{false, 0}, {false, 0}}, {1, 1}, {1, 1}},
      {"a sound that never ends is not played over", {{true, -1}, {true, 30}}, {1, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<PlayerLog>> logs;
    auto ringer = makeRinger(c.players, logs);
    ringer->start();
    ringer->start();  // a second start changes nothing
    // The players' timers run in this thread's event loop, so the test has to wait with qWait; a
    // plain sleep would stop the sounds as well.
    QTest::qWait(400);
    ringer->stop();
    std::vector<int> plays;
    for (const auto& log : logs) {
      plays.push_back(log->plays);
      EXPECT_FALSE(log->playing) << "still playing after the stop";
    }
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_GE(plays[i], c.leastPlays[i]) << "player " << i;
      EXPECT_LE(plays[i], c.mostPlays[i]) << "player " << i;
    }
    // Three more rounds would fit into this time if the stop had left a timer running.
    QTest::qWait(150);
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i]->plays, plays[i]) << "player " << i << " rang on after the stop";
    }
  }
}

// The theme's sound through libcanberra with no sound service to play it:
// the call returns at once and the answer comes back as "could not play".
TEST(ThemeSoundPlayerTest, WithoutASoundServiceFailsQuicklyWithoutBlocking) {
  const fs::path root = makeTemporaryFolder("korvel-sound-");
  // The folder is new and empty, so no server can be listening at this address. Naming the driver
  // keeps libcanberra from turning to another sound system that might work.
  qputenv("PULSE_SERVER", QByteArray("unix:") + (root / "nothing").c_str());
  qputenv("CANBERRA_DRIVER", "pulse");
  auto player = makeThemeSoundPlayer();
  std::optional<bool> played;
  const auto before = std::chrono::steady_clock::now();
  player->play([&](bool result) {
    // libcanberra may report the end on a thread of its own. invokeMethod carries the result to
    // the main thread, where the event loop run by qWaitFor stores it, so `played` is not touched
    // by two threads.
    QMetaObject::invokeMethod(qApp, [&played, result] { played = result; });
  });
  const auto returned = std::chrono::steady_clock::now() - before;
  // A play() that waited for the connection would freeze the alarm's window for that time, so the
  // return is timed apart from the answer.
  EXPECT_LT(returned, 50ms) << "play() waited for the sound service";
  EXPECT_TRUE(QTest::qWaitFor([&] { return played.has_value(); }, 5000));
  EXPECT_EQ(played, std::optional<bool>(false));
  std::printf("no sound service: play() returned in %lld us, the failure came after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(returned).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - before)
                                         .count()));
  // The player is released first, so that it is not still at work when the environment changes and
  // the folder goes.
  player.reset();
  qunsetenv("PULSE_SERVER");
  qunsetenv("CANBERRA_DRIVER");
  fs::remove_all(root);
}

// The theme's sound for real, into a private PulseAudio server's null sink:
// it plays to its end, and the ringer plays it again.
TEST(ThemeSoundPlayerTest, PlaysTheThemeSoundToTheEndOnANullSink) {
  if (!fs::exists("/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga")) {
    GTEST_FAIL() << "the sound theme is not installed (sound-theme-freedesktop, "
                    "scripts/install-deps.sh run)";
  }
  const fs::path root = makeTemporaryFolder("korvel-pulse-");
  const std::string socket = (root / "native").string();
  // The server loads none of the default configuration and stays in the foreground, so the Child
  // object holds the server process itself. The null sink takes sound without any hardware, and
  // anonymous access spares the clients a shared cookie.
  Child server({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                "--use-pid-file=no", "--load=module-null-sink",
                "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
               {"HOME=" + root.string(), "XDG_RUNTIME_DIR=" + root.string()});
  // The socket file appears once the server has loaded its protocol module, so it serves as the
  // sign that clients can connect.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(socket); }, 10000))
      << "PulseAudio did not start (package pulseaudio, scripts/install-deps.sh test)";
  qputenv("PULSE_SERVER", QByteArray("unix:") + socket.c_str());
  qputenv("CANBERRA_DRIVER", "pulse");
  {
    // The ringer and its players live in this inner block, so they are gone before the environment
    // is put back and the folder removed.
    std::vector<std::unique_ptr<AlarmSoundPlayer>> players;
    players.push_back(makeThemeSoundPlayer());
    auto log = std::make_shared<PlayerLog>();
    // Behind it a recorder that notes whether the ringer ever gave up on the theme.
    players.push_back(std::make_unique<RecordingPlayer>(log, true, 10));
    AlarmRinger ringer(std::move(players), 50);
    std::vector<std::int64_t> starts;
    const auto sinkInputs = [&] {
      // pactl prints one line for a stream being played: 0 lines mean silence, 1 means the theme's
      // sound is on the sink. The count ends when no further line comes.
      Child list({"pactl", "list", "short", "sink-inputs"},
                 {"PULSE_SERVER=unix:" + socket, "HOME=" + root.string()});
      int lines = 0;
      while (list.readLine(2s)) ++lines;
      return lines;
    };
    const auto since = [](std::chrono::steady_clock::time_point from) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - from)
                                        .count());
    };
    const auto started = std::chrono::steady_clock::now();
    ringer.start();
    // The sound reaches the sink, ends, and starts again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sinkInputs() == 1; }, 5000)) << "never played";
    const long long heard = since(started);
    // This wait for silence is what makes the next one meaningful: without it, the first playing
    // would still satisfy the count of 1 and pass for a repetition.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sinkInputs() == 0; }, 10000)) << "never ended";
    const long long ended = since(started);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sinkInputs() == 1; }, 5000)) << "not played again";
    std::printf("theme sound on the sink after %lld ms, ended after %lld ms, again after %lld ms\n",
                heard, ended, since(started));
    ringer.stop();
    // The sound itself would go on for a while, so silence within 2 s shows that the stop reached
    // the stream and did not just prevent the next round.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sinkInputs() == 0; }, 2000)) << "the stop let it play";
    EXPECT_EQ(log->plays, 0) << "the theme's sound was given up";
  }
  qunsetenv("PULSE_SERVER");
  qunsetenv("CANBERRA_DRIVER");
  fs::remove_all(root);
}

// ---------------------------------------------------------------------------
// Presenting on several surfaces

// A surface that answers, or is withdrawn, a while after it is opened.
struct SurfaceScript {
  // When false, open() refuses and starts no timer, so the remaining fields have no effect.
  bool opens = true;
  std::optional<AlarmAnswer> answer;
  bool withdraw = false;
  int afterMs = 300;
};

class ScriptedSurface final : public AlarmSurface {
 public:
  explicit ScriptedSurface(SurfaceScript script) : script_(script) {}
  bool open(const QString& title) override {
    ++opened;
    shownTitle = title;
    if (!script_.opens) return false;
    // With the surface as the timer's context, a surface destroyed earlier gets no late call.
    QTimer::singleShot(script_.afterMs, this, [this] {
      // A surface already taken down stays quiet. When answers are due after 500 and 900 ms, the
      // second finds its surface closed and sends nothing.
      if (closed > 0) return;
      if (script_.answer) Q_EMIT answered(*script_.answer);
      if (script_.withdraw) Q_EMIT withdrawn();
    });
    return true;
  }
  void close() override { ++closed; }

  int opened = 0;
  int closed = 0;
  QString shownTitle;

 private:
  SurfaceScript script_;
};

// Each case runs scripted surfaces and a recording ringer through one whole show(). It checks the
// answer, that the sound stops with the alarm, and that a surface which opened is closed exactly
// once.
TEST(DesktopAlarmDialogTest, RingsWhileOpenAndEndsAtTheFirstAnswerOrWhenStale) {
  const struct {
    const char* name;
    std::vector<SurfaceScript> surfaces;
    // The test's check counts its own calls. With 0 the very first call reports the alarm as
    // stale, so nothing rings; with 3 the calls numbered 0, 1 and 2 say current and the fourth
    // ends the alarm.
    int staleAfterTicks;  // -1 never; 0 already when created
    AlarmAnswer expected;
    bool rings;
  } cases[] = {
      {"answered", {{true, AlarmAnswer::Snooze, false, 700}}, -1, AlarmAnswer::Snooze, true},
      {"the first answer wins",
       {{true, AlarmAnswer::OpenTask, false, 500}, {true, AlarmAnswer::Stop, false, 900}},
       -1,
       AlarmAnswer::OpenTask,
       true},
      {"two answers at the same moment: the first wins",
       {{true, AlarmAnswer::Snooze, false, 500}, {true, AlarmAnswer::Stop, false, 500}},
       -1,
       AlarmAnswer::Snooze,
       true},
      {"one surface withdrawn, the other answered",
       {{true, std::nullopt, true, 100}, {true, AlarmAnswer::Stop, false, 600}},
       -1,
       AlarmAnswer::Stop,
       true},
      {"every surface withdrawn",
       {{true, std::nullopt, true, 500}},
       -1,
       AlarmAnswer::Unanswered,
       true},
      {"a surface that cannot open is left out",
       {{false, std::nullopt, false, 0}, {true, AlarmAnswer::Stop, false, 500}},
       -1,
       AlarmAnswer::Stop,
       true},
      {"no surface opens", {{false, std::nullopt, false, 0}}, -1, AlarmAnswer::Failed, false},
      {"stale when created",
       {{true, AlarmAnswer::Stop, false, 500}},
       0,
       AlarmAnswer::Unanswered,
       false},
      {"goes stale (the timeout, a change elsewhere)",
       {{true, AlarmAnswer::Stop, false, 5000}},
       3,
       AlarmAnswer::Unanswered,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<AlarmSurface>> owned;
    std::vector<ScriptedSurface*> surfaces;
    for (const SurfaceScript& script : c.surfaces) {
      owned.push_back(std::make_unique<ScriptedSurface>(script));
      // The dialog takes over the surfaces next, so plain pointers are kept for the checks. They
      // stay valid because the dialog lives to the end of the loop body.
      surfaces.push_back(static_cast<ScriptedSurface*>(owned.back().get()));
    }
    std::vector<std::shared_ptr<PlayerLog>> logs;
    DesktopAlarmDialog dialog(std::move(owned), makeRinger({{true, 30}}, logs));
    int checks = 0;
    const auto started = std::chrono::steady_clock::now();
    const AlarmAnswer answer = dialog.show("اتصل بأحمد", [&](bool created) {
      // The flag has to be true on the first call and false on later ones. The check evaluates
      // `checks` before it is incremented below.
      EXPECT_EQ(created, checks == 0) << "created is asked first and once";
      const bool current = c.staleAfterTicks < 0 || checks < c.staleAfterTicks;
      ++checks;
      return current;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer, c.expected);
    // In the case that goes stale the surface would answer only after 5 s, so ending within 3 s
    // shows that the check ended the alarm and not the surface.
    EXPECT_LT(took, 3s);
    if (c.rings) {
      // The shortest scripted answer that ends an alarm comes after 500 ms, room for about ten
      // rounds of 50 ms; two are enough to prove a repetition.
      EXPECT_GE(logs[0]->plays, 2) << "the sound is repeated while the alarm is open";
    } else {
      EXPECT_EQ(logs[0]->plays, 0);
    }
    for (ScriptedSurface* surface : surfaces) {
      // The script notes the title before it refuses to open, so this covers failed surfaces too.
      // In the case already stale when created, it also shows that surfaces are opened before the
      // first check.
      EXPECT_EQ(surface->shownTitle, QStringLiteral("اتصل بأحمد"));
    }
    const int plays = logs[0]->plays;
    QTest::qWait(150);
    EXPECT_EQ(logs[0]->plays, plays) << "the sound went on after the alarm ended";
    EXPECT_FALSE(logs[0]->playing);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      // A withdrawn surface is still closed once, while one that did not open gets no close at
      // all.
      EXPECT_EQ(surfaces[i]->closed, c.surfaces[i].opens ? 1 : 0)
          << "every open surface is taken down once, surface " << i;
    }
  }
}

// Finds a button by its visible text among all descendants of the window. When none matches the
// test is marked as failed and null is returned, so the failure names the missing text.
QPushButton* button(QDialog& window, const char* text) {
  for (QPushButton* candidate : window.findChildren<QPushButton*>()) {
    if (candidate->text() == QString::fromUtf8(text)) return candidate;
  }
  ADD_FAILURE() << "no button " << text;
  return nullptr;
}

// The window's buttons, Esc and the close button.
TEST(AlarmWindowTest, EachWayOfClosingGivesItsAnswer) {
  const struct {
    const char* name;
    // Runs from a timer while show() is waiting, because show() returns only once there is an
    // answer.
    std::function<void(QDialog&)> act;
    AlarmAnswer expected;
  } cases[] = {
      {"إيقاف",
       [](QDialog& w) { QTest::mouseClick(button(w, AlarmDialog::kStop), Qt::LeftButton); },
       AlarmAnswer::Stop},
      {"غفوة 10 دقائق",
       [](QDialog& w) { QTest::mouseClick(button(w, AlarmDialog::kSnooze), Qt::LeftButton); },
       AlarmAnswer::Snooze},
      {"فتح المهمة",
       [](QDialog& w) { QTest::mouseClick(button(w, AlarmDialog::kOpenTask), Qt::LeftButton); },
       AlarmAnswer::OpenTask},
      {"Esc", [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Escape); }, AlarmAnswer::Stop},
      {"Enter takes the default button", [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Return); },
       AlarmAnswer::Stop},
      {"the close button", [](QDialog& w) { w.close(); }, AlarmAnswer::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_unique<AlarmWindow>();
    // The reference is taken before the window moves into the list. Moving the unique_ptr leaves
    // the object where it is, so the reference holds as long as the dialog does.
    QDialog& widget = *window->widget();
    std::vector<std::unique_ptr<AlarmSurface>> surfaces;
    surfaces.push_back(std::move(window));
    // No ringer is given, so these cases test the window without sound.
    DesktopAlarmDialog dialog(std::move(surfaces), nullptr);
    // Has to be set up before show(), which blocks. The 300 ms give the window time to appear, and
    // the widget as context drops the call if the window is gone.
    QTimer::singleShot(300, &widget, [&] {
      EXPECT_TRUE(widget.isVisible());
      c.act(widget);
    });
    // The check says current each time, so only the action under test can end the alarm.
    EXPECT_EQ(dialog.show("اتصل بأحمد", [](bool) { return true; }), c.expected);
    EXPECT_FALSE(widget.isVisible());
  }
}

TEST(AlarmWindowTest, GoingStaleClosesTheWindowWithoutAnAnswer) {
  auto window = std::make_unique<AlarmWindow>();
  QDialog& widget = *window->widget();
  std::vector<std::unique_ptr<AlarmSurface>> surfaces;
  surfaces.push_back(std::move(window));
  DesktopAlarmDialog dialog(std::move(surfaces), nullptr);
  int checks = 0;
  bool visibleWhileOpen = false;
  EXPECT_EQ(dialog.show("اتصل بأحمد",
                        [&](bool) {
                          // Overwritten at each check, so it ends with what the last check saw:
                          // the window was still up when the alarm was found stale. The count lets
                          // checks 0 and 1 pass and ends the alarm at the third.
                          visibleWhileOpen = widget.isVisible();
                          return checks++ < 2;
                        }),
            AlarmAnswer::Unanswered);
  EXPECT_TRUE(visibleWhileOpen);
  EXPECT_FALSE(widget.isVisible());
}

// ---------------------------------------------------------------------------
// The session bus and the desktop notification

bool makeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Binding creates the socket file, which stays after the descriptor is closed. Nobody listens on
  // it, which is enough for tests that need a socket to be found and not a server to answer.
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

TEST(AlarmPlatformsTest, OnlyDisplaysThatAreThereAndOffscreenLast) {
  const fs::path root = makeTemporaryFolder("korvel-display-");
  ASSERT_TRUE(makeSocket(root / "wayland-7"));
  // A local X display of our own, and one whose socket is gone.
  int number = 900;
  // Two neighbouring numbers must be free: the first gets a socket below and the second stays
  // without one. If 900 is taken, the search moves on to 901 and 902.
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X11-unix/X" + std::to_string(number + 1))) {
    ++number;
  }
  const std::string x = std::to_string(number);
  const std::string gone = std::to_string(number + 1);
  // Without an X server on the machine this folder may not exist yet.
  fs::create_directories("/tmp/.X11-unix");
  ASSERT_TRUE(makeSocket("/tmp/.X11-unix/X" + x));
  const std::string runtime = root.string();
  // An empty result means no display to open on. Otherwise offscreen closes the list as the last
  // resort, and is not added twice when it was asked for. A display on another host has no local
  // socket to look for, so it is taken as present.
  const struct {
    const char* name;
    std::string given, display, wayland, runtime;
    std::string expected;
  } cases[] = {
      {"no display", "", "", "", runtime, ""},
      {"X", "", ":" + x, "", runtime, "xcb;offscreen"},
      {"X with a screen", "", ":" + x + ".0", "", runtime, "xcb;offscreen"},
      {"X by its unix name", "", "unix:" + x, "", runtime, "xcb;offscreen"},
      {"X gone", "", ":" + gone, "", runtime, ""},
      {"X on another host", "", "remote:10.0", "", runtime, "xcb;offscreen"},
      {"X garbled", "", ":x1", "", runtime, ""},
      {"Wayland", "", "", "wayland-7", runtime, "wayland;offscreen"},
      {"Wayland by path", "", "", runtime + "/wayland-7", "", "wayland;offscreen"},
      {"Wayland without a runtime folder", "", "", "wayland-7", "", ""},
      {"Wayland gone", "", "", "wayland-8", runtime, ""},
      {"both", "", ":" + x, "wayland-7", runtime, "wayland;xcb;offscreen"},
      {"both, X gone", "", ":" + gone, "wayland-7", runtime, "wayland;offscreen"},
      {"given, no display", "xcb", "", "", runtime, "xcb;offscreen"},
      {"given offscreen", "offscreen", "", "", runtime, "offscreen"},
      {"given a list", "wayland;xcb", ":" + x, "", runtime, "wayland;xcb;offscreen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        alarmPlatforms(QByteArray::fromStdString(c.given), QByteArray::fromStdString(c.display),
                       QByteArray::fromStdString(c.wayland), QByteArray::fromStdString(c.runtime))
            .toStdString(),
        c.expected);
  }
  // This socket lies outside the temporary folder, so it has to be removed by itself; left behind,
  // it would look like a display to later runs.
  fs::remove("/tmp/.X11-unix/X" + x);
  fs::remove_all(root);
}

TEST(AlarmPlatformsTest, TheProgramIsStartedForATaskOnlyWhereItCanOpen) {
  const fs::path root = makeTemporaryFolder("korvel-open-");
  ASSERT_TRUE(makeSocket(root / "wayland-7"));
  // A process id that is surely free: a child that has been waited for.
  const pid_t ended = ::fork();
  // _exit leaves at once, without running exit handlers or flushing buffers the child copied from
  // the test process.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string runtime = root.string();
  const struct {
    const char* name;
    std::string wayland;
    // The last two numbers guard the conversion to a process id. Cut to 32 bits, 2^40 becomes 0,
    // and for kill() both 0 and -1 stand for many processes instead of one, so a plain probe with
    // them could wrongly find the instance running.
    std::int64_t mainInstance;
    bool expected;
  } cases[] = {
      {"a display", "wayland-7", 0, true},
      {"no display, the main instance running", "", ::getpid(), true},
      {"no display, none recorded", "", 0, false},
      {"no display, the recorded one gone", "", ended, false},
      {"no display, a number beyond any process", "", std::int64_t{1} << 40, false},
      {"no display, a negative number", "", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No X display is given in any case, so the result rests on the Wayland socket or the recorded
    // process.
    EXPECT_EQ(mainInstanceCanOpen({}, QByteArray::fromStdString(c.wayland),
                                  QByteArray::fromStdString(runtime), c.mainInstance),
              c.expected);
  }
  fs::remove_all(root);
}

TEST(SessionBusTest, TheAddressComesFromTheRuntimeFolderOnlyWhenMissing) {
  const fs::path root = makeTemporaryFolder("korvel-runtime-");
  for (const char* name : {"plain", "a b,c%d;e=f", "file", "none"})
    fs::create_directory(root / name);
  ASSERT_TRUE(makeSocket(root / "plain" / "bus"));
  ASSERT_TRUE(makeSocket(root / "a b,c%d;e=f" / "bus"));
  // A name that exists but is no socket: finding a file called bus must not be enough.
  std::ofstream(root / "file" / "bus") << "not a socket";
  const std::string base = root.string();
  // The folder with the odd name holds characters that have a meaning in a D-Bus address: a comma
  // separates keys, a semicolon separates addresses, and = and % are syntax as well. The blank
  // becomes %20, the comma %2c, % itself %25, the semicolon %3b and = becomes %3d. No value means
  // that nothing is derived and the environment stays as given.
  const struct {
    const char* name;
    std::string given;
    std::string runtime;
    std::optional<std::string> expected;
  } cases[] = {
      {"derived", "", base + "/plain", "unix:path=" + base + "/plain/bus"},
      {"escaped", "", base + "/a b,c%d;e=f", "unix:path=" + base + "/a%20b%2cc%25d%3be%3df/bus"},
      {"an address given wins", "unix:path=/elsewhere", base + "/plain", std::nullopt},
      {"no runtime folder", "", "", std::nullopt},
      {"a relative runtime folder", "", "plain", std::nullopt},
      {"no socket there", "", base + "/none", std::nullopt},
      {"a plain file named bus", "", base + "/file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto derived = derivedSessionBusAddress(QByteArray::fromStdString(c.given),
                                                  QByteArray::fromStdString(c.runtime));
    EXPECT_EQ(derived ? std::optional<std::string>(derived->toStdString()) : std::nullopt,
              c.expected);
  }
  fs::remove_all(root);
}

// A private session bus, and the stand-in notification service on it.
class NotificationTest : public ::testing::Test {
 protected:
  // Runs once for the tests of a suite, which share the bus. HeadlessAlarmTest calls it again for
  // its own suite; GoogleTest runs suites one after the other, so the static pointers are set anew
  // after the earlier tear-down.
  static void SetUpTestSuite() {
    root = new fs::path(makeTemporaryFolder("korvel-bus-"));
    fs::create_directory(*root / "run");
    // This folder later serves as XDG_RUNTIME_DIR, which is expected to be open to its owner alone
    // whatever the umask.
    fs::permissions(*root / "run", fs::perms::owner_all, fs::perm_options::replace);
    address = new std::string("unix:path=" + (*root / "run" / "bus").string());
    daemon = new Child({"dbus-daemon", "--session", "--nofork", "--address=" + *address}, {});
    if (!QTest::qWaitFor([] { return fs::exists(*root / "run" / "bus"); }, 10000)) {
      // The reason is only kept here; SetUp then fails each test with it, so that none runs
      // against a bus that is not there.
      missing = "the private session bus did not start (dbus-daemon, scripts/install-deps.sh test)";
    }
  }
  static void TearDownTestSuite() {
    // The bus process ends before its folder is removed. The folder's path is needed for the
    // removal, so it is deleted after that.
    delete daemon;
    fs::remove_all(*root);
    delete root;
    delete address;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body.
    if (!missing.empty()) GTEST_FAIL() << missing;
  }

  // The service answering each notification as `reply` says, once it owns its name.
  static std::unique_ptr<Child> startService(const std::string& reply, bool markup = false) {
    std::vector<std::string> arguments{FAKE_NOTIFICATION_SERVER, reply};
    if (markup) arguments.emplace_back("markup");
    auto service = std::make_unique<Child>(
        arguments, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + *address});
    // Waiting for this line is essential: an alarm shown before the service owns its name would
    // find no notification service and fail.
    EXPECT_EQ(call(*service, 10s).value("call").toString(), "ready");
    return service;
  }
  // The next call the service got; empty when none came within `limit`.
  static QJsonObject call(Child& service, std::chrono::milliseconds limit = 5s) {
    const auto line = service.readLine(limit);
    // A timeout and a line that is not a JSON object both give an empty object, whose fields
    // compare unequal to any expected call name.
    return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object()
                : QJsonObject();
  }
  // The notification call, checked against the dialog's texts and answers.
  static QJsonObject expectNotify(Child& service, const QString& body) {
    // Calls are read in the order the service got them, so this has to be the first read after
    // startService. The capabilities come first because they decide whether the body must be
    // escaped.
    EXPECT_EQ(call(service).value("call").toString(), "GetCapabilities");
    const QJsonObject notify = call(service);
    EXPECT_EQ(notify.value("call").toString(), "Notify");
    EXPECT_EQ(notify.value("app_name").toString(), QStringLiteral("Korvel | كورفل"));
    EXPECT_EQ(notify.value("app_icon").toString(), QStringLiteral("korvel"));
    EXPECT_EQ(notify.value("summary").toString(), QStringLiteral("موعد المنبّه"));
    EXPECT_EQ(notify.value("body").toString(), body);
    // The notification protocol takes actions as one flat list of key and label in turn; the key
    // is what comes back when the user chooses.
    EXPECT_EQ(
        notify.value("actions").toArray(),
        QJsonArray({"stop", QStringLiteral("إيقاف"), "snooze", QStringLiteral("غفوة 10 دقائق"),
                    "open-task", QStringLiteral("فتح المهمة")}));
    // The protocol wants the urgency as a byte. JSON has one kind of number, so the service
    // reports the type it received in a field of its own.
    EXPECT_TRUE(notify.value("urgency_is_byte").toBool());
    EXPECT_EQ(notify.value("urgency").toInt(), 2) << "critical";
    EXPECT_EQ(notify.value("expire_timeout").toInt(), 0) << "never expires by itself";
    // Zero asks for a new notification instead of replacing one already shown.
    EXPECT_EQ(notify.value("replaces_id").toInt(), 0);
    return notify;
  }

  // Shows a notification alone, on a connection of this process to the
  // private bus; stale after `ticks` checks.
  static AlarmAnswer present(const QString& title, int ticks = 25) {
    const QString name = QStringLiteral("alarm-test");
    AlarmAnswer answer = AlarmAnswer::Failed;
    {
      // The inner block destroys the dialog and its surface before the connection is closed below,
      // so that a closing call still has a bus to go through.
      std::vector<std::unique_ptr<AlarmSurface>> surfaces;
      surfaces.push_back(std::make_unique<AlarmNotification>(
          QDBusConnection::connectToBus(QString::fromStdString(*address), name)));
      DesktopAlarmDialog dialog(std::move(surfaces), nullptr);
      int checks = 0;
      // The count is compared before it is raised: with 3 ticks the checks numbered 0 to 3 pass
      // and the fifth ends the alarm.
      answer = dialog.show(title.toStdString(), [&](bool) { return checks++ <= ticks; });
    }
    // Qt keeps connections by name, so the next call would get this old one back under the same
    // name if it were not dropped.
    QDBusConnection::disconnectFromBus(name);
    return answer;
  }

  static inline std::string missing;
  static inline fs::path* root = nullptr;
  static inline std::string* address = nullptr;
  static inline Child* daemon = nullptr;
};

TEST_F(NotificationTest, EachActionOrCloseGivesTheDialogsAnswer) {
  const struct {
    std::string reply;
    AlarmAnswer expected;
    // An action leaves the notification for the alarm to close, while a close reported by the
    // service means it is already gone.
    bool takenDown;  // the alarm closes the notification itself afterwards
  } cases[] = {
      {"action:stop", AlarmAnswer::Stop, true},
      {"action:snooze", AlarmAnswer::Snooze, true},
      {"action:open-task", AlarmAnswer::OpenTask, true},
      {"close:2", AlarmAnswer::Unanswered, false},  // cleared by the user
      {"close:1", AlarmAnswer::Unanswered, false},  // expired
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto service = startService(c.reply);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(present(QStringLiteral("اتصل بأحمد")), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "answered long before the timeout";
    // The calls are read only now, after the alarm has ended; until then the service's lines wait
    // in the pipe.
    const QJsonObject notify = expectNotify(*service, QStringLiteral("اتصل بأحمد"));
    const QJsonObject after = call(*service, 300ms);
    if (c.takenDown) {
      EXPECT_EQ(after.value("call").toString(), "CloseNotification");
      // The id must be the one the service gave out for this notification, or the alarm would
      // close somebody else's.
      EXPECT_EQ(after.value("id"), notify.value("id"));
    } else {
      EXPECT_TRUE(after.isEmpty()) << "a closed notification was closed again";
    }
  }
}

TEST_F(NotificationTest, AnotherActionIsIgnoredAndTheTimeoutTakesTheNotificationDown) {
  auto service = startService("action:default");
  // The key "default" is none of the alarm's three, so the alarm stays open until its fifth check
  // reports it stale.
  EXPECT_EQ(present(QStringLiteral("اتصل بأحمد"), 3), AlarmAnswer::Unanswered);
  const QJsonObject notify = expectNotify(*service, QStringLiteral("اتصل بأحمد"));
  const QJsonObject after = call(*service, 1s);
  EXPECT_EQ(after.value("call").toString(), "CloseNotification");
  EXPECT_EQ(after.value("id"), notify.value("id"));
}

TEST_F(NotificationTest, TheTitleReadsAsTextWhereTheBodyIsMarkedUp) {
  const QString title = QStringLiteral("أحمد <b>&</b>");
  const struct {
    bool markup;
    // A service that offers markup would read <b> as formatting and a bare & as the start of an
    // entity, so the title is escaped for it. A service without markup would show the escapes
    // literally, so it gets the title as it is.
    QString body;
  } cases[] = {{false, title}, {true, QStringLiteral("أحمد &lt;b&gt;&amp;&lt;/b&gt;")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    auto service = startService("none", c.markup);
    // The service is told not to answer, so the alarm goes stale at the third check, after the
    // notification has been sent.
    EXPECT_EQ(present(title, 1), AlarmAnswer::Unanswered);
    (void)expectNotify(*service, c.body);
  }
}

TEST_F(NotificationTest, WithoutANotificationServiceTheAlarmFails) {
  EXPECT_EQ(present(QStringLiteral("اتصل بأحمد")), AlarmAnswer::Failed);
  // A connection object made from an unknown name is simply not connected. The surface has to
  // report that it cannot open, which lets an alarm go on with its other surfaces.
  AlarmNotification unconnected(QDBusConnection(QStringLiteral("never-connected")));
  EXPECT_FALSE(unconnected.open(QStringLiteral("اتصل بأحمد")));
}

// The real alarm process as the user manager starts it: no display, no
// session bus address, only the runtime folder with the bus in it. The
// stand-in service answers; the outcome lands in the native store as the
// dialog's would.
class HeadlessAlarmTest : public NotificationTest {
 protected:
  static void SetUpTestSuite() {
    // A static method of this name hides the one of the base class, so the bus is set up by an
    // explicit call.
    NotificationTest::SetUpTestSuite();
    // Has to come before any native backends are made, so that the dispatcher works on the test's
    // own store and not on the user's.
    testing::isolateNativeStore(*root);
    dispatcher =
        new PlatformDispatcher(platform::makeNativeBackends(), std::make_unique<NoShell>());
    (void)dispatch("activateProfile", Map{{"profileId", "guest"},
                                          {"activationEpoch", std::int64_t{1}},
                                          {"transferReminderIds", List{}}});
  }
  static void TearDownTestSuite() {
    // The dispatcher goes while the folder with its store still exists; the base class removes the
    // folder.
    delete dispatcher;
    NotificationTest::TearDownTestSuite();
  }

  static Value dispatch(const std::string& method, Map arguments) {
    // The profile and epoch match those set up for the suite by activateProfile, so calls count as
    // coming from the active profile.
    arguments.insert({"profileId", "guest"});
    arguments.insert({"activationEpoch", std::int64_t{1}});
    return testing::successOf(*dispatcher, method, Value(std::move(arguments)));
  }
  static Map record(const std::string& key) {
    auto backends = platform::makeNativeBackends();
    // The alarm is a process of its own that writes the same store, so the read takes the lock
    // they share. New backends are made for each read, so nothing is kept from an earlier one.
    NativeLock lock(*backends.mutex);
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    return store.readRecord(key);
  }
  static std::vector<std::string> receiptStates(const std::string& id) {
    return testing::receiptStatesOf(dispatch("getReminderReceipts", Map{}), id);
  }

  static inline PlatformDispatcher* dispatcher = nullptr;
};

TEST_F(HeadlessAlarmTest, TheNotificationsAnswerIsRecordedAsTheDialogs) {
  // No display at all, or only variables naming displays that are gone
  // (left over from an earlier session), or a platform asked for that
  // cannot start: none may end the alarm.
  const std::vector<std::string> none{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  // The number of an X display without a socket, found by search because a real one may exist on
  // the machine.
  int free = 950;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free))) ++free;
  // A bare name, as in the list above, asks for the variable to be absent from the child's
  // environment; a name with a value sets it.
  const std::vector<std::string> gone{"DISPLAY=:" + std::to_string(free),
                                      "WAYLAND_DISPLAY=wayland-gone", "QT_QPA_PLATFORM"};
  const std::vector<std::string> asked{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"};
  const struct {
    const char* id;
    std::string reply;  // empty: no notification service on the bus
    std::vector<std::string> display;
    std::string status;
    // The states in the order they are recorded. An alarm that nobody answers stays at "fired",
    // opening the task counts as dismissed, and an alarm that could not be presented goes to
    // "failed" without having fired.
    std::vector<std::string> receipts;
  } cases[] = {
      {"0A8FAD5B-D9CB-469F-A165-70867728950E",
       "action:snooze",
       none,
       "snoozed",
       {"scheduled_local", "fired", "snoozed"}},
      {"1A8FAD5B-D9CB-469F-A165-70867728950E",
       "action:stop",
       none,
       "dismissed",
       {"scheduled_local", "fired", "dismissed"}},
      {"2A8FAD5B-D9CB-469F-A165-70867728950E",
       "close:2",
       none,
       "fired",
       {"scheduled_local", "fired"}},
      {"3A8FAD5B-D9CB-469F-A165-70867728950E", "", none, "failed", {"scheduled_local", "failed"}},
      {"4A8FAD5B-D9CB-469F-A165-70867728950E",
       "action:stop",
       gone,
       "dismissed",
       {"scheduled_local", "fired", "dismissed"}},
      {"5A8FAD5B-D9CB-469F-A165-70867728950E",
       "action:snooze",
       asked,
       "snoozed",
       {"scheduled_local", "fired", "snoozed"}},
      {"6A8FAD5B-D9CB-469F-A165-70867728950E",
       "action:open-task",
       none,
       "dismissed",
       {"scheduled_local", "fired", "dismissed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.display.front() + " " + c.display.back());
    std::unique_ptr<Child> service;
    // The service of the previous case ended with its loop pass, so with an empty reply the bus
    // really has no notification service.
    if (!c.reply.empty()) service = startService(c.reply);
    // Slightly in the future, so that the reminder is scheduled before it is due.
    const std::int64_t at = wallMs() + 300;
    (void)dispatch("scheduleReminder", Map{{"id", c.id},
                                           {"title", "اتصل بأحمد"},
                                           {"taskId", nullptr},
                                           {"atEpochMs", at},
                                           {"revision", std::int64_t{1}},
                                           {"serverRevision", std::int64_t{0}}});
    // Scheduling stores a generation with the alarm, and the alarm process is started with that
    // value beside the id, as its task would do it.
    const std::string generation = readText(record(alarmKey(c.id)), "generation");
    ASSERT_FALSE(generation.empty());
    // Sleeps until 10 ms past the due time, less what scheduling took: if that used 120 ms, 180 ms
    // are left and the sleep is 190 ms. A negative remainder returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(at - wallMs() + 10));

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> environment = c.display;
    // The bus address is taken out and only the runtime folder given, so the process has to derive
    // the address from the bus socket in it.
    environment.insert(environment.end(),
                       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + (*root / "run").string(),
                        // Silent: no sound service to ring through.
                        "PULSE_SERVER=unix:" + (*root / "no-sound").string()});
    Child alarm({KORVEL_EXE, "--korvel-alarm", c.id, generation}, environment);
    if (service) {
      (void)expectNotify(*service, QStringLiteral("اتصل بأحمد"));
      std::printf("alarm process start to the notification: %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count()));
    }
    // The store is read only after the process has ended, when its outcome is final.
    EXPECT_EQ(alarm.wait(20s), std::optional<int>(0)) << "the alarm process did not end normally";
    const Map alarmRecord = record(alarmKey(c.id));
    EXPECT_EQ(readText(alarmRecord, "status"), c.status);
    EXPECT_EQ(receiptStates(c.id), c.receipts);
    // The task to open waits for the main instance.
    const Map pending = record(std::string(record_keys::kPending));
    if (c.reply == "action:open-task") {
      // The reminder was scheduled with a null task id, which is recorded here as empty text.
      EXPECT_EQ(pending, (Map{{"action", "open_task"},
                              {"taskId", ""},
                              {"profileId", "guest"},
                              {"activationEpoch", std::int64_t{1}}}));
    } else {
      EXPECT_EQ(pending, Map{});
    }
    if (c.status == "snoozed") {
      // Ten minutes are 600000 ms. The snooze counts from the answer, which comes after the due
      // time, so this is a lower bound and not an exact value.
      EXPECT_GE(readNumber(alarmRecord, "atEpochMs", 0), at + 600000);
      const auto spooled = platform::readSpoolEntry(platform::nativeLocations().alarmSpool / c.id);
      ASSERT_TRUE(spooled.has_value()) << "a new task for the snooze";
      // The snooze schedules the alarm anew. Entry and record must carry the same generation,
      // since both describe that one new alarm.
      EXPECT_EQ(spooled->generation, readText(alarmRecord, "generation"));
    }
    (void)dispatch("cancelReminder", Map{{"id", c.id}, {"revision", std::int64_t{2}}});
  }
}

}  // namespace
}  // namespace korvel::host

int main(int argc, char** argv) {
  // Qt reads the platform when the application object is created, so it is set before that. A
  // platform chosen for the run is kept; otherwise the tests need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The windows, timers and queued calls of the tests need this object, so it exists before the
  // first test and until the last has ended.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

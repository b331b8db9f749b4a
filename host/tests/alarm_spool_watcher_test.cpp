// The spool watcher's timing against a wall clock the test moves: a wait
// armed for hours must end at the alarm's new place in time once the clock
// was set (or the computer slept through part of the wait), and never early.
#include "alarm_spool_watcher.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <fstream>
#include <sstream>

#include "korvel/host/field_readers.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kGeneration = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr std::int64_t kHour = 3600000;

bool processEventsUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

class AlarmSpoolWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-spool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    spool = root / "spool";
    // Stands in for korvel: notes the alarm it was started for.
    std::ofstream(root / "korvel") << "#!/bin/sh\necho \"$*\" >> '" << started().string() << "'\n";
    fs::permissions(root / "korvel", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path started() const { return root / "started"; }
  std::string startedText() const {
    std::ifstream file(started());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path root;
  fs::path spool;
  // The wall clock as the watcher sees it.
  std::atomic<std::int64_t> now{1700000000000};
};

// Each case: where the clock goes while an alarm two hours ahead waits, and
// whether the alarm is due at the new time.
TEST_F(AlarmSpoolWatcherTest, WallClockChangesReArmTheWait) {
  struct Case {
    const char* what;
    std::int64_t jumpMs;  // applied to the clock, then the change is told
    bool startsNow;
  };
  const Case cases[] = {
      {"set ahead to just before the alarm", 2 * kHour - 500, true},
      {"a sleep that ran past the alarm", 2 * kHour + 30000, true},
      {"set back by a day", -24 * kHour, false},
      {"set ahead, still an hour before", kHour, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(spool);
    fs::remove(started());
    now = 1700000000000;
    platform::SpoolScheduler(spool).registerTask(
        {kId, kGeneration, now + 2 * kHour, isoUtc(now + 2 * kHour)});
    AlarmSpoolWatcher watcher(spool, QString::fromStdString((root / "korvel").string()));
    watcher.setWallClock([this] { return now.load(); });
    ASSERT_TRUE(watcher.start());
    EXPECT_FALSE(processEventsUntil([&] { return fs::exists(started()); }, 300));

    now += c.jumpMs;
    watcher.wallClockChanged();
    EXPECT_EQ(processEventsUntil([&] { return fs::exists(started()); }, 1500), c.startsNow);
    if (c.startsNow) {
      // The stand-in creates the file before its line is written.
      processEventsUntil([&] { return startedText().ends_with('\n'); }, 1500);
      EXPECT_EQ(startedText(), "--korvel-alarm " + kId + " " + kGeneration + "\n");
    }
  }
}

// The real notification: a timer on CLOCK_REALTIME that a clock change
// cancels. Setting the machine's clock is no test's business, so only its
// arming is checked here.
TEST_F(AlarmSpoolWatcherTest, WallClockWatchArmsOnThisSystem) {
  int changes = 0;
  WallClockWatch watch([&] { ++changes; });
  ASSERT_TRUE(watch.start());
  EXPECT_TRUE(watch.start()) << "a second start keeps the armed timer";
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(changes, 0) << "told of a change that did not happen";
}

}  // namespace
}  // namespace korvel::host

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

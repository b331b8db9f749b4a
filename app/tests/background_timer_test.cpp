// Background sync through a real systemd user manager (ctest runs this
// program under host/tests/with_user_manager.sh, which starts a private one):
// the timer is enabled with its next start within 15 minutes, its service
// runs the real `korvel --korvel-background-sync` to a clean end, and turning
// it off leaves no timer behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include "platform/background_scheduler.h"
#include "support/await_task.h"

namespace korvel::app {
namespace {

using testing::await;

// What `systemctl --user ARGUMENTS` prints, its trailing line break dropped.
QString systemctl(const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TZ", "UTC");
  process.setProcessEnvironment(environment);
  process.start("systemctl", QStringList{"--user"} + arguments);
  if (!process.waitForFinished(30000)) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// One install: the timer enabled, its service run, the timer removed.
void runTimer(const QString& executable) {
  await(configureBackgroundSync(true, executable));
  EXPECT_EQ(systemctl({"is-enabled", "korvel-sync.timer"}), "enabled");
  EXPECT_EQ(systemctl({"is-active", "korvel-sync.timer"}), "active");
  // The next start the manager computed: a quarter hour boundary ahead.
  const QString next = systemctl({"show", "-P", "NextElapseUSecRealtime", "korvel-sync.timer"});
  QDateTime at = QDateTime::fromString(next.section(' ', 1, 2), "yyyy-MM-dd HH:mm:ss");
  ASSERT_TRUE(at.isValid()) << next.toStdString();
  at.setTimeZone(QTimeZone::utc());
  const QDateTime now = QDateTime::currentDateTimeUtc();
  EXPECT_GT(at.toSecsSinceEpoch(), now.toSecsSinceEpoch() - 1);
  EXPECT_LE(at.toSecsSinceEpoch(), now.toSecsSinceEpoch() + 15 * 60);
  EXPECT_EQ(at.time().minute() % 15, 0);
  EXPECT_EQ(at.time().second(), 0);

  // What the timer starts, started now: a oneshot service, so systemctl
  // returns when the run has ended. Nobody is signed in: nothing to sync.
  EXPECT_EQ(QProcess::execute("systemctl", {"--user", "start", "korvel-sync.service"}), 0)
      << systemctl({"status", "korvel-sync.service"}).toStdString();
  EXPECT_EQ(systemctl({"show", "-P", "Result", "korvel-sync.service"}), "success");
  EXPECT_EQ(systemctl({"show", "-P", "ExecMainStatus", "korvel-sync.service"}), "0");
  EXPECT_NE(systemctl({"show", "-P", "ExecMainStartTimestampMonotonic", "korvel-sync.service"}),
            "0")
      << "the program never started";

  await(configureBackgroundSync(false, executable));
  EXPECT_NE(systemctl({"is-active", "korvel-sync.timer"}), "active");
  EXPECT_FALSE(QFile::exists(systemdUserFolder() + "/korvel-sync.timer"));
}

TEST(BackgroundTimerTest, TheUserManagerRunsBackgroundSyncOnItsTimer) {
  if (systemctl({"show-environment"}).isEmpty()) {
    GTEST_SKIP() << "no user manager answers `systemctl --user`; ctest runs this program under "
                    "host/tests/with_user_manager.sh, which starts one";
  }
  // The service runs with the manager's environment: a data folder of the
  // test's own for its runs.
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  ASSERT_EQ(
      QProcess::execute("systemctl", {"--user", "set-environment", "XDG_DATA_HOME=" + data.path(),
                                      "QT_QPA_PLATFORM=offscreen"}),
      0);
  // Installed where it was built, and in a folder whose name systemd reads
  // specially (a link to the same program).
  QTemporaryDir installs;
  ASSERT_TRUE(installs.isValid());
  const QString folder = installs.filePath(R"(Korvel $HOME's "1" \ 100%)");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::link(QStringLiteral(KORVEL_HOST_BINARY), folder + "/korvel"));
  for (const QString& executable : {QStringLiteral(KORVEL_HOST_BINARY), folder + "/korvel"}) {
    SCOPED_TRACE(executable.toStdString());
    runTimer(executable);
  }
  (void)QProcess::execute("systemctl",
                          {"--user", "unset-environment", "XDG_DATA_HOME", "QT_QPA_PLATFORM"});
}

}  // namespace
}  // namespace korvel::app

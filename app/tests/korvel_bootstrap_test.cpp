#include "korvel_bootstrap.h"

#include <gtest/gtest.h>

#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using Status = KorvelBootstrap::Status;

bool waitForStatusOtherThanLoading(const KorvelBootstrap& root) {
  return QTest::qWaitFor([&] { return root.status() != Status::Loading; }, 10000);
}

// Every status the root screen passes through, in order. A fast failure may
// already be reported before the call that started the attempt returns.
struct StatusLog {
  explicit StatusLog(KorvelBootstrap& root) {
    QObject::connect(&root, &KorvelBootstrap::statusChanged, &root,
                     [this, &root] { seen.push_back(root.status()); });
  }
  std::vector<Status> seen;
};

// The root screen without a window starts opening as soon as QML would have
// completed it.
TEST(KorvelBootstrapTest, AFailedOpenShowsTheErrorAndRetryStartsAfresh) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString blocker = dir.filePath("blocker");
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));  // a file where the data folder should be
  file.close();
  qputenv("XDG_DATA_HOME", blocker.toUtf8());

  channel::InProcessMessenger messenger;
  testing::ScriptedHost host(messenger.hostSide());
  host.answerWith("activateProfile", channel::Value());

  KorvelBootstrap root;
  StatusLog log(root);
  root.setMessenger(&messenger.applicationSide());
  root.classBegin();
  root.componentComplete();
  ASSERT_TRUE(waitForStatusOtherThanLoading(root));
  EXPECT_EQ(log.seen, (std::vector{Status::Loading, Status::Failed}));
  EXPECT_EQ(root.errorText(), QString(KorvelBootstrap::kOpenFailed));
  EXPECT_EQ(root.store(), nullptr);
  EXPECT_TRUE(host.callsOf("activateProfile").empty());

  qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
  log.seen.clear();
  root.retry();
  ASSERT_TRUE(waitForStatusOtherThanLoading(root));
  ASSERT_EQ(log.seen, (std::vector{Status::Loading, Status::Ready}));
  ASSERT_NE(root.store(), nullptr);
  EXPECT_EQ(root.store()->activeProfile(), "guest");
  EXPECT_EQ(root.store()->activationEpoch(), 1);
  EXPECT_EQ(host.callsOf("activateProfile").size(), 1u);
}

TEST(KorvelBootstrapTest, AHostThatRefusesTheProfileFailsTheStart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host(messenger.hostSide());
  host.failWith("activateProfile", "platform_error", "Native reminders are busy");

  KorvelBootstrap root;
  root.setMessenger(&messenger.applicationSide());
  root.componentComplete();
  ASSERT_TRUE(waitForStatusOtherThanLoading(root));
  EXPECT_EQ(root.status(), Status::Failed);
  EXPECT_EQ(root.errorText(), QString(KorvelBootstrap::kOpenFailed));
}

}  // namespace
}  // namespace korvel::app

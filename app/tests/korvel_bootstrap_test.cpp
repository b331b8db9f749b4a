#include "korvel_bootstrap.h"

#include <gtest/gtest.h>

#include <vector>

#include <QFile>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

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

// Tearing the root screen down while a store operation waits on the database
// must neither free the store under it nor hang: the operation ends, then the
// store and its database go, all while the event loop keeps running.
TEST(KorvelBootstrapTest, TeardownWaitsForSuspendedOperationsBeforeFreeingTheStore) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host(messenger.hostSide());
  host.answerWith("activateProfile", channel::Value());

  auto root = std::make_unique<KorvelBootstrap>();
  root->setMessenger(&messenger.applicationSide());
  root->componentComplete();
  ASSERT_TRUE(waitForStatusOtherThanLoading(*root));
  ASSERT_EQ(root->status(), Status::Ready);
  QPointer<AppStore> store = root->store();

  bool ended = false;
  auto edit = [](AppStore& s, bool& done) -> QCoro::Task<void> {
    try {
      co_await s.addTask("مهمة");
      co_await s.addTask("أخرى");
    } catch (const std::exception&) {
      // A store torn down meanwhile refuses the rest; what matters is the end.
    }
    done = true;
  };
  auto running = edit(*store, ended);
  ASSERT_FALSE(ended) << "the edit should be waiting on the database";
  root.reset();

  EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000)) << "the suspended edit never ended";
  EXPECT_TRUE(QTest::qWaitFor([&] { return store.isNull(); }, 10000))
      << "the store was never released";
  QTest::qWait(50);  // whatever was still queued runs against nothing freed
}

// A window that starts hidden draws no frame, yet its store must start; a
// shown window still draws the loading page first.
TEST(KorvelBootstrapTest, TheStoreStartsWithoutAFrameAndTheFirstFrameShowsLoading) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host(messenger.hostSide());
  host.answerWith("activateProfile", channel::Value());

  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "hidden");
    host.clear();
    QQuickWindow window;
    auto owned = std::make_unique<KorvelBootstrap>(window.contentItem());
    KorvelBootstrap* root = owned.get();
    std::optional<Status> atFirstFrame;
    QObject::connect(&window, &QQuickWindow::frameSwapped, root, [&] {
      if (!atFirstFrame) atFirstFrame = root->status();
    });
    root->setMessenger(&messenger.applicationSide());
    root->classBegin();
    root->componentComplete();
    if (shown) window.show();
    ASSERT_TRUE(waitForStatusOtherThanLoading(*root));
    EXPECT_EQ(root->status(), Status::Ready);
    EXPECT_EQ(host.callsOf("activateProfile").size(), 1u);
    if (shown) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return atFirstFrame.has_value(); }, 10000));
      EXPECT_EQ(*atFirstFrame, Status::Loading);
    }
    owned.reset();
    QTest::qWait(20);
  }
}

}  // namespace
}  // namespace korvel::app

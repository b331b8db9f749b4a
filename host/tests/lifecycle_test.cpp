// Start on login, the "configureLifecycle" method, the tray's add-task action
// and the pending-action event, over the dispatcher's fakes.
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "korvel/host/main_window_actions.h"
#include "korvel/host/start_on_login.h"

namespace korvel::host {
namespace {

using channel::Map;
using channel::Value;
using testing::DispatcherTest;

using LifecycleTest = DispatcherTest;

TEST_F(LifecycleTest, ConfigureLifecycleSetsTheEntryAndRemembersTheWish) {
  // Without a tray the method refuses to turn the entry on, as the first row of the refusals below
  // shows.
  shell->tray = true;
  EXPECT_TRUE(success("configureLifecycle", Map{{"startOnLogin", true}}).isNull());
  EXPECT_TRUE(shell->startOnLogin);
  EXPECT_EQ(store.readRecord("Settings"), (Map{{"startOnLogin", true}}));
  EXPECT_EQ(success("getCapabilities").as<Map>()->at("startOnLogin"), Value(true));

  // Absent means off.
  EXPECT_TRUE(success("configureLifecycle").isNull());
  // A call without the field turns the entry off and stores false, so the earlier true does not
  // linger in Settings.
  EXPECT_FALSE(shell->startOnLogin);
  EXPECT_EQ(store.readRecord("Settings"), (Map{{"startOnLogin", false}}));
}

TEST_F(LifecycleTest, ConfigureLifecycleRefusals) {
  // One row for each refusal: the state of the fakes, the arguments and the error text expected. A
  // field that is present but null is an error, unlike an absent one, which means off.
  struct Case {
    bool tray;
    bool entryFails;
    Value arguments;
    const char* error;
  };
  const Case cases[] = {
      {false, false, Map{{"startOnLogin", true}}, "Windows tray is unavailable"},
      {true, false, Map{{"startOnLogin", "yes"}}, "Invalid boolean field"},
      {true, false, Map{{"startOnLogin", nullptr}}, "Invalid boolean field"},
      {true, true, Map{{"startOnLogin", true}}, "Native reminder storage is unavailable"},
  };
  for (const auto& c : cases) {
    // The rows share these assertions, so the trace tells which one failed.
    SCOPED_TRACE(c.error);
    shell->tray = c.tray;
    shell->entryFails = c.entryFails;
    EXPECT_EQ(platformError("configureLifecycle", c.arguments), c.error);
    EXPECT_FALSE(shell->startOnLogin);
    // In the last row the arguments are valid and the entry itself fails. Settings must still be
    // empty then, or the next start would reapply a wish the user was told had failed.
    EXPECT_EQ(store.readRecord("Settings"), Map{}) << "the wish changes only with the entry";
  }
}

TEST_F(LifecycleTest, TheStoredWishIsReappliedAtEveryStart) {
  // The fake works on the fixture's shell state, so what it changes shows in shell->startOnLogin.
  testing::FakeShell fake(shell);
  // An entry added by hand is removed when the wish is off (or was never stored).
  shell->startOnLogin = true;
  // Settings has no record yet, and a missing wish counts as off.
  reapplyStartOnLogin(store, fake);
  EXPECT_FALSE(shell->startOnLogin);

  store.writeRecord("Settings", Map{{"startOnLogin", true}, {"other", "kept"}});
  reapplyStartOnLogin(store, fake);
  EXPECT_TRUE(shell->startOnLogin);
  // Reapplying leaves the record as it was, including fields it does not use.
  EXPECT_EQ(store.readRecord("Settings"), (Map{{"startOnLogin", true}, {"other", "kept"}}));
}

TEST_F(LifecycleTest, AddTaskActionIsStoredOnlyForAnActivatedProfile) {
  // No State record exists yet, so there is no profile or epoch to tie the action to and nothing
  // is stored.
  addTaskAction(store);
  EXPECT_EQ(store.readRecord("Pending"), Map{});

  activate("guest", 3);
  addTaskAction(store);
  EXPECT_EQ(
      store.readRecord("Pending"),
      (Map{{"action", "add_task"}, {"profileId", "guest"}, {"activationEpoch", std::int64_t{3}}}));
}

TEST_F(LifecycleTest, PendingActionEventIsTakenOnceAndOnlyForTheActiveProfile) {
  activate("guest", 3);
  // The epoch is a 32-bit 3 here, while addTaskAction stores a 64-bit one. The action must be
  // recognised either way and handed over with its fields as stored.
  const Map action{{"action", "open_task"},
                   {"profileId", "guest"},
                   {"activationEpoch", std::int32_t{3}},
                   {"taskId", "T-1"}};
  store.writeRecord("Pending", action);
  EXPECT_EQ(takePendingActionEvent(store), action);
  // The first take cleared the record, so the same action cannot be delivered twice.
  EXPECT_EQ(takePendingActionEvent(store), std::nullopt);
  EXPECT_EQ(store.readRecord("Pending"), Map{});

  // Another profile's action waits for that profile.
  Map other = action;
  other["profileId"] = "account";
  store.writeRecord("Pending", other);
  EXPECT_EQ(takePendingActionEvent(store), std::nullopt);
  // An action that does not match stays in the store; clearing it here would lose it for the other
  // profile.
  EXPECT_EQ(store.readRecord("Pending"), other);
}

TEST_F(LifecycleTest, MainWindowStoreWorkRunsUnderTheLockAndLetsErrorsThrough) {
  // Starts at -1 so that work that did not run is told apart from work that ran without the lock,
  // which would give 0.
  int heldDuringWork = -1;
  dispatcher.withNativeStore([&](NativeStore&, ShellState&) { heldDuringWork = lock->held; });
  EXPECT_EQ(heldDuringWork, 1);
  EXPECT_EQ(lock->held, 0);
  lock->busy = true;
  // The error reaches the caller as an exception, where a dispatched method call turns the same
  // failure into an error reply.
  EXPECT_THROW(dispatcher.withNativeStore([](NativeStore&, ShellState&) {}), HostError);
}

}  // namespace
}  // namespace korvel::host

// The hand-over of a second start and the window messages of other
// processes, over fakes of the instance guard and a clock that only counts.
#include "korvel/host/single_instance.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes.h"

namespace korvel::host {
namespace {

using channel::Map;
using namespace korvel::host::testing;

// The guard of a second start: the first instance runs; `accepts` says from
// which attempt on the running instance answers.
class FakeInstance final : public SingleInstance {
 public:
  bool first = false;
  bool guardFails = false;
  std::int64_t runningWindow = 4242;
  // Compared with the size of `sent`, so the number counts sends since that list was last cleared,
  // not calls of `forward()`.
  int acceptFromAttempt = 1;  // 0: never
  std::vector<std::pair<std::int64_t, MainInstanceRequest>> sent;

  bool becomeMainInstance() override {
    // Thrown before `first` is looked at, so a failing guard wins over either value of it.
    if (guardFails) throw HostError("Cannot identify Windows account");
    return first;
  }
  bool send(std::int64_t mainWindow, MainInstanceRequest request) override {
    // Noted before the answer is worked out, so the size already includes this attempt: with
    // `acceptFromAttempt` at 5, the fifth send is the first one accepted. Refused sends are kept
    // too.
    sent.emplace_back(mainWindow, request);
    return mainWindow == runningWindow && acceptFromAttempt != 0 &&
           static_cast<int>(sent.size()) >= acceptFromAttempt;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  std::shared_ptr<FakeLockState> lock = std::make_shared<FakeLockState>();
  // Reads the same map the tests hold through `records`, so a test can put broken bytes under a
  // key and have the store meet them.
  NativeStore store = fakeStore(records);
  FakeMutex mutex{lock};
  FakeInstance instance;
  std::vector<std::chrono::milliseconds> sleeps;

  bool forward(std::vector<std::string> arguments = {"korvel"}) {
    // The delay function only notes each requested pause, so a hand-over that waits its full time
    // still ends at once here.
    const bool result = forwardToRunningInstance(
        arguments,
        HandOver{instance, store, mutex, [this](auto delay) { sleeps.push_back(delay); }});
    // Checked after every hand-over, whatever its result: the store's lock must be free again,
    // also when the record could not be read.
    EXPECT_EQ(lock->held, 0);
    return result;
  }
  void setMainWindow(channel::Value value) {
    // Reads the record first and changes one field, so whatever else "State" holds stays.
    Map state = store.readRecord("State");
    state["mainWindow"] = std::move(value);
    store.writeRecord("State", state);
  }
};

TEST_F(SingleInstanceTest, FirstInstanceOrNoGuardStartsOnItsOwn) {
  instance.first = true;
  EXPECT_FALSE(forward());
  instance.first = false;
  instance.guardFails = true;
  EXPECT_FALSE(forward());
  EXPECT_TRUE(instance.sent.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(SingleInstanceTest, StartOnLoginWhileRunningEndsWithoutContactingTheInstance) {
  setMainWindow(std::int64_t{4242});
  EXPECT_TRUE(forward({"korvel", "--korvel-startup"}));
  EXPECT_TRUE(instance.sent.empty());
  // `setMainWindow` writes without the mutex, so zero means that the hand-over itself never took
  // the lock, not even to read the record.
  EXPECT_EQ(lock->taken, 0);
  // With any further argument it is a normal start that hands over.
  EXPECT_TRUE(forward({"korvel", "--korvel-startup", "x"}));
  ASSERT_EQ(instance.sent.size(), 1u);
  EXPECT_EQ(instance.sent[0].second, MainInstanceRequest::Show);
}

TEST_F(SingleInstanceTest, SecondStartAsksTheRecordedWindowToShowItself) {
  struct Case {
    const char* name;
    std::optional<channel::Value> mainWindow;
    int acceptFromAttempt;
    std::size_t sends;
    std::size_t sleeps;
  };
  // Each refused or impossible attempt is followed by one pause of 100 ms. Acceptance on the fifth
  // attempt therefore gives 5 sends and 4 pauses; 30 attempts without success give 30 pauses, 3000
  // ms in all. Without a recorded window the pauses still happen, but nothing is sent.
  const Case cases[] = {
      {"answers at once", channel::Value(std::int64_t{4242}), 1, 1, 0},
      {"32-bit value", channel::Value(std::int32_t{4242}), 1, 1, 0},
      {"window recorded late", channel::Value(std::int64_t{4242}), 5, 5, 4},
      // A stale record naming another program: about three seconds, then the end.
      {"never confirmed", channel::Value(std::int64_t{4242}), 0, 30, 30},
      {"no window recorded", std::nullopt, 1, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    // Needed for the next case's count: sends left over from the case before would make the fake
    // accept too early.
    instance.sent.clear();
    sleeps.clear();
    instance.acceptFromAttempt = c.acceptFromAttempt;
    if (c.mainWindow) setMainWindow(*c.mainWindow);
    // True even when no window ever answered: the second start ends rather than running beside the
    // holder of the guard.
    EXPECT_TRUE(forward());
    EXPECT_EQ(instance.sent.size(), c.sends);
    EXPECT_EQ(sleeps.size(), c.sleeps);
    for (const auto& delay : sleeps) EXPECT_EQ(delay, std::chrono::milliseconds(100));
  }
}

TEST_F(SingleInstanceTest, AnUnreadableStoreMakesTheSecondStartRunOnItsOwn) {
  // Text where a number belongs counts as unreadable and ends the hand-over with false, unlike a
  // missing value, which is retried and ends with true.
  setMainWindow(channel::Value("4242"));
  EXPECT_FALSE(forward());
  records->clear();
  (*records)["State"] = channel::Bytes{1, 2, 3};  // not sealed
  EXPECT_FALSE(forward());
  records->clear();
  // With the records empty and the lock free this would be the case without a window, which
  // returns true; the false below thus comes from the lock alone.
  lock->busy = true;
  EXPECT_FALSE(forward());
  EXPECT_TRUE(instance.sent.empty());
}

TEST_F(SingleInstanceTest, MainWindowIsRecordedAndRequestsReachIt) {
  store.writeRecord("State", Map{{"profileId", "guest"}});
  recordMainWindow(store, 77);
  EXPECT_EQ(store.readRecord("State"),
            (Map{{"profileId", "guest"}, {"mainWindow", std::int64_t{77}}}));

  instance.runningWindow = 77;
  postToMainWindow(store, instance, MainInstanceRequest::Receipt);
  ASSERT_EQ(instance.sent.size(), 1u);
  EXPECT_EQ(instance.sent[0], std::make_pair(std::int64_t{77}, MainInstanceRequest::Receipt));

  // Nothing recorded, or a broken record: nothing sent, nothing raised.
  store.writeRecord("State", Map{});
  // The count stays at the one send from above, so a record without a window is passed over
  // silently.
  postToMainWindow(store, instance, MainInstanceRequest::PendingAction);
  (*records)["State"] = channel::Bytes{1};
  postToMainWindow(store, instance, MainInstanceRequest::PendingAction);
  EXPECT_EQ(instance.sent.size(), 1u);
}

}  // namespace
}  // namespace korvel::host

// What a pass of "scheduleReminder" calls costs the native store: counted
// through the storage interface under the dispatcher.
#include <gtest/gtest.h>

#include <cstdio>

#include "fakes.h"
#include "korvel/channel/method_codec.h"
#include "korvel/host/platform_dispatcher.h"

namespace korvel::host {
namespace {

using channel::Map;
using channel::Value;

// Held through a shared pointer because the storage itself moves into the dispatcher; the test
// reads and resets the numbers from outside.
struct StorageCounts {
  int writes = 0;
  int removals = 0;
  int deferrals = 0;
  int syncs = 0;
};

// Passes records on to the fake storage and counts what changes them. Reads and listings go
// through uncounted, while `deferDurability` and `sync` are only counted and do not reach the
// inner storage.
class CountingStorage final : public RecordStorage {
 public:
  CountingStorage(std::shared_ptr<testing::FakeRecords> records,
                  std::shared_ptr<StorageCounts> counts)
      : inner_(std::move(records)), counts_(std::move(counts)) {}
  std::optional<channel::Bytes> read(std::string_view key) override { return inner_.read(key); }
  void write(std::string_view key, const channel::Bytes& sealed) override {
    // Counted before the call goes on, so an attempt that throws would count as well.
    ++counts_->writes;
    inner_.write(key, sealed);
  }
  void remove(std::string_view key) override {
    ++counts_->removals;
    inner_.remove(key);
  }
  std::vector<std::string> list(std::string_view group) override { return inner_.list(group); }
  void deferDurability() override { ++counts_->deferrals; }
  void sync() override { ++counts_->syncs; }

 private:
  testing::FakeStorage inner_;
  std::shared_ptr<StorageCounts> counts_;
};

constexpr int kReminders = 20;

class StoreWritesTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeRecords> records = std::make_shared<testing::FakeRecords>();
  std::shared_ptr<StorageCounts> counts = std::make_shared<StorageCounts>();
  std::shared_ptr<testing::FakeLockState> lock = std::make_shared<testing::FakeLockState>();
  std::shared_ptr<testing::FakeSystemState> system = std::make_shared<testing::FakeSystemState>();
  std::shared_ptr<testing::FakeSchedulerState> scheduler =
      std::make_shared<testing::FakeSchedulerState>();
  // Declared last because it is built from the shared states above, and members are initialised in
  // the order of their declaration. The fixture keeps its own pointers to those states to look at
  // them after a call.
  PlatformDispatcher dispatcher{HostBackends{std::make_unique<CountingStorage>(records, counts),
                                             std::make_unique<testing::FakeSealer>(),
                                             std::make_unique<testing::FakeMutex>(lock),
                                             std::make_unique<testing::FakeSystem>(system),
                                             std::make_unique<testing::FakeScheduler>(scheduler)},
                                std::make_unique<NoShell>()};

  void SetUp() override {
    // A second store over the same records, without the counting layer: the dispatcher finds this
    // state, yet writing it leaves `counts` at zero. Profile and epoch are the ones `request`
    // sends.
    NativeStore store = testing::fakeStore(records);
    store.writeRecord("State", Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}});
  }

  static std::string id(int i) {
    // 24 fixed characters and 12 digits make 36, plus the closing null. `id(7)` ends in
    // 000000000007, so ids differ by number and repeat exactly from pass to pass.
    char text[37];
    std::snprintf(text, sizeof text, "0F8FAD5B-D9CB-469F-A165-%012d", i);
    return text;
  }

  Map request(int i, const Map& changes = {}) {
    // The time is one hour after the fake clock plus `i` milliseconds, so it differs between
    // reminders but is the same in each pass as long as the clock is not moved.
    Map map{{"profileId", "guest"},
            {"activationEpoch", std::int64_t{1}},
            {"id", id(i)},
            {"atEpochMs", system->nowMs + 3600000 + i},
            {"revision", std::int64_t{2}},
            {"title", "reminder " + std::to_string(i)},
            {"taskId", nullptr},
            {"serverRevision", std::int64_t{5}}};
    // Replaces the defaults above field by field; a key that is not among them would be added.
    for (const auto& [key, value] : changes) map[key] = value;
    return map;
  }

  // Sends one call per reminder; every call must succeed.
  void pass(const Map& changes = {}) {
    for (int i = 0; i < kReminders; ++i) {
      bool succeeded = false;
      // The reply has to arrive before `handle` returns: `succeeded` is read right after the call
      // and lives only for this turn of the loop.
      dispatcher.handle({"scheduleReminder", Value(request(i, changes))},
                        std::make_unique<channel::MethodReplier>([&](channel::Bytes reply) {
                          succeeded = std::holds_alternative<channel::Success>(
                              channel::method_codec::decodeResult(reply));
                        }));
      // A failure ends this pass at the reminder named by `i`; the calling test itself goes on.
      ASSERT_TRUE(succeeded) << i;
    }
  }
};

TEST_F(StoreWritesTest, APassOverRemindersTheHostHoldsUnchangedOnlyReads) {
  struct Case {
    const char* name;
    Map changes;
    bool writes;
  };
  // The order matters, as each case is compared with what the one before left stored. The last
  // case sends the same values as the third, revision 3 and server revision 6, and so must not
  // write, although both differ from the first pass.
  const std::vector<Case> cases{
      {"unchanged", {}, false},
      {"the server's revision moved", {{"serverRevision", std::int64_t{6}}}, true},
      {"a newer revision",
       {{"revision", std::int64_t{3}}, {"serverRevision", std::int64_t{6}}},
       true},
      {"unchanged again",
       {{"revision", std::int64_t{3}}, {"serverRevision", std::int64_t{6}}},
       false},
  };
  // Fills the store, so that the first case repeats known reminders instead of adding them.
  pass();
  const int registered = scheduler->registered;
  for (const auto& c : cases) {
    *counts = {};
    pass(c.changes);
    // Only whether anything was written or removed is compared, not how often.
    EXPECT_EQ(counts->writes + counts->removals > 0, c.writes)
        << c.name << ": " << counts->writes << " writes, " << counts->removals << " removals";
  }
  // Holds across all four cases, including those that write: a changed revision with the same time
  // must not reach the scheduler as a new registration.
  EXPECT_EQ(scheduler->registered, registered) << "no reminder registered again";
}

TEST_F(StoreWritesTest, OnlyAHostThatFlushesAtPausesDefersDurability) {
  pass();
  EXPECT_EQ(counts->deferrals, 0);
  dispatcher.flushScheduler();
  // Taken after a flush, so that syncs caused by the first pass and by this flush do not count
  // below.
  const int syncs = counts->syncs;

  dispatcher.flushSchedulerWhenIdle();
  EXPECT_EQ(counts->deferrals, 1);
  // The raised revision makes the 20 requests differ from the stored ones, so the pass has
  // something to save while the number of syncs must stand still.
  pass({{"revision", std::int64_t{3}}});
  EXPECT_EQ(counts->syncs, syncs) << "not between the calls of a pass";
  dispatcher.flushScheduler();
  // One sync covers the 20 calls together.
  EXPECT_EQ(counts->syncs, syncs + 1) << "once at the pause";
}

}  // namespace
}  // namespace korvel::host

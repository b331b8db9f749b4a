// The native store on Linux for real: 1,000 alarm records of the size a
// reminder snapshot reads, each read (file, unseal, decode) under the native
// lock, the whole "getReminderSnapshot" call over them, and the desired-state
// pass the application sends after every refresh: one "scheduleReminder" per
// reminder through the dispatcher and the alarm scheduler of this machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "korvel/channel/method_codec.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"

using namespace korvel;
using channel::Map;
using channel::Value;

namespace {

constexpr int kRecords = 1000;

// A private store in a temporary folder, filled once per benchmark.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::mkdir((root_ / "run").c_str(), 0700);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);

    auto backends = host::platform::makeNativeBackends();
    host::NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    store.writeRecord("State", Map{{"profileId", "aHR0cHM6Ly9leGFtcGxlLm9yZw==|42"},
                                   {"activationEpoch", std::int64_t{17}},
                                   {"receiptSequence", std::int64_t{900}}});
    for (int i = 0; i < kRecords; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "3F2504E0-4F89-41D3-9A0C-%012d", i);
      keys_.push_back(host::alarmKey(id));
      store.writeRecord(keys_.back(), alarm(id));
    }
  }
  ~Fixture() { std::filesystem::remove_all(root_); }

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  // An alarm record as scheduling leaves it: the request's fields plus the
  // host's own.
  static Map alarm(const std::string& id) {
    return Map{{"id", id},
               {"profileId", "aHR0cHM6Ly9leGFtcGxlLm9yZw==|42"},
               {"activationEpoch", std::int64_t{17}},
               {"title",
                "\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9 "
                "\xD8\xA7\xD9\x84\xD9\x81\xD8\xB1\xD9\x8A\xD9\x82 "
                "\xD8\xA7\xD9\x84\xD8\xA3\xD8\xB3\xD8\xA8\xD9\x88\xD8\xB9\xD9\x8A"},
               {"taskId", "9C858901-8A57-4791-81FE-4C455B099BC9"},
               {"atEpochMs", std::int64_t{1765790000000}},
               {"originalAtEpochMs", std::int64_t{1765790000000}},
               {"revision", std::int64_t{3}},
               {"serverRevision", std::int64_t{12}},
               {"generation", "B5A3C1D2-7E8F-4A9B-8C7D-6E5F4A3B2C1D"},
               {"status", "scheduled"},
               {"occurrenceId", ""},
               {"lastCommandId", ""},
               {"lastAction", ""},
               {"lastRequestedOccurrence", ""},
               {"lastResponseStatus", ""}};
  }

  std::filesystem::path root_;
  std::vector<std::string> keys_;
};

void BM_ReadRecordsUnderNativeLock(benchmark::State& state) {
  const Fixture fixture;
  auto backends = host::platform::makeNativeBackends();
  host::NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  for (auto _ : state) {
    const host::NativeLock lock(*backends.mutex);
    for (const auto& key : fixture.keys()) benchmark::DoNotOptimize(store.readRecord(key));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadRecordsUnderNativeLock)->Unit(benchmark::kMillisecond);

void BM_SnapshotOf1000Reminders(benchmark::State& state) {
  const Fixture fixture;
  host::PlatformDispatcher dispatcher(host::platform::makeNativeBackends(),
                                      std::make_unique<host::NoShell>());
  std::size_t replySize = 0;
  for (auto _ : state) {
    dispatcher.handle({"getReminderSnapshot", nullptr},
                      std::make_unique<channel::MethodReplier>(
                          [&](channel::Bytes reply) { replySize = reply.size(); }));
  }
  state.counters["reply_bytes"] = static_cast<double>(replySize);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SnapshotOf1000Reminders)->Unit(benchmark::kMillisecond);

// The floor is BM_ReadRecordsUnderNativeLock: the same 1,000 records read once
// under the lock. The pass re-sends every reminder unchanged, as a refresh
// does; the first pass (outside the timing) registers their alarms.
std::vector<channel::Value> newerRequests(const Fixture& fixture) {
  std::vector<channel::Value> requests;
  for (const auto& key : fixture.keys()) {
    const std::string id = key.substr(key.find('\\') + 1);
    requests.emplace_back(Map{{"id", id},
                              {"profileId", "aHR0cHM6Ly9leGFtcGxlLm9yZw==|42"},
                              {"activationEpoch", std::int64_t{17}},
                              {"title", "\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9"},
                              {"taskId", nullptr},
                              {"atEpochMs", std::int64_t{4102444800000}},  // 2100-01-01
                              // Newer than the stored records: the first pass reschedules.
                              {"revision", std::int64_t{4}},
                              {"serverRevision", std::int64_t{12}}});
  }
  return requests;
}

// Sends one "scheduleReminder" per request; returns how many failed.
std::size_t schedulePass(host::PlatformDispatcher& dispatcher,
                         const std::vector<channel::Value>& requests) {
  std::size_t failures = 0;
  for (const auto& request : requests) {
    dispatcher.handle({"scheduleReminder", request},
                      std::make_unique<channel::MethodReplier>([&](channel::Bytes reply) {
                        const auto result = channel::method_codec::decodeResult(reply);
                        if (!std::holds_alternative<channel::Success>(result)) ++failures;
                      }));
  }
  return failures;
}

void BM_DesiredStatePassOf1000Reminders(benchmark::State& state) {
  const Fixture fixture;
  host::PlatformDispatcher dispatcher(host::platform::makeNativeBackends(),
                                      std::make_unique<host::NoShell>());
  const auto requests = newerRequests(fixture);
  std::size_t failures = 0;
  const auto pass = [&] { failures += schedulePass(dispatcher, requests); };
  pass();
  for (auto _ : state) pass();
  if (failures > 0) state.SkipWithError("a scheduleReminder call failed");
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DesiredStatePassOf1000Reminders)->Unit(benchmark::kMillisecond);

// The first pass after a start on a machine whose alarms are all out of date:
// every reminder registers afresh, leaving a durable alarm record, a system
// task and a receipt each (the receipt log reaching its 500 limit halfway).
// `syncedOnce`: as the running host makes it, with durability deferred to one
// synchronisation at the pause after the calls (included in the time);
// otherwise every record is made durable as it is written.
void registeringPass(benchmark::State& state, bool syncedOnce) {
  std::size_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      const Fixture fixture;
      host::PlatformDispatcher dispatcher(host::platform::makeNativeBackends(),
                                          std::make_unique<host::NoShell>());
      if (syncedOnce) dispatcher.flushSchedulerWhenIdle();
      const auto requests = newerRequests(fixture);
      state.ResumeTiming();
      failures += schedulePass(dispatcher, requests);
      if (syncedOnce) dispatcher.flushScheduler();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  if (failures > 0) state.SkipWithError("a scheduleReminder call failed");
  state.SetItemsProcessed(state.iterations() * kRecords);
}
void BM_RegisteringPassOf1000Reminders(benchmark::State& state) { registeringPass(state, false); }
void BM_RegisteringPassOf1000RemindersSyncedOnce(benchmark::State& state) {
  registeringPass(state, true);
}
BENCHMARK(BM_RegisteringPassOf1000Reminders)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RegisteringPassOf1000RemindersSyncedOnce)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

// The cost of one receipt on this platform's real store (sealed record files)
// with 10, 1,000 and 10,000 receipts stored, the limit set to the number
// stored so that every receipt also prunes the oldest one. Beside it the
// same receipt when the oldest is found by listing and reading the stored
// receipts, as it was before the receipt order (and as it still is once after
// an interrupted call). Writes are deferred as in the running host, so the
// figures are the store's own work, not the disk's.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/reminder_reports.h"

using namespace korvel;
using channel::Map;

namespace {

constexpr int kTimedReceipts = 200;

const Map& source() {
  static const Map alarm{{"id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
                         {"profileId", "guest"},
                         {"activationEpoch", std::int64_t{1}},
                         {"revision", std::int64_t{3}},
                         {"serverRevision", std::int64_t{12}}};
  return alarm;
}

struct Figures {
  double orderedUs = 0;
  double listedUs = 0;
};

Figures measure(int stored) {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path root = pattern;
  ::mkdir((root / "run").c_str(), 0700);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  auto backends = host::platform::makeNativeBackends();
  host::NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  store.deferDurability();
  store.writeRecord("State", Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}});
  host::ReminderReports reports(store, *backends.system, {}, static_cast<std::size_t>(stored));
  for (int i = 0; i < stored; ++i) (void)reports.addReceipt(source(), "fired", nullptr, "", "");

  using Clock = std::chrono::steady_clock;
  const auto perReceipt = [&](bool dropOrder, int rounds) {
    Clock::duration total{};
    for (int i = 0; i < rounds; ++i) {
      if (dropOrder) host::forgetReceiptOrder(store);
      const auto start = Clock::now();
      (void)reports.addReceipt(source(), "fired", nullptr, "", "");
      total += Clock::now() - start;
    }
    if (store.listRecords("Receipts").size() != static_cast<std::size_t>(stored)) std::abort();
    return std::chrono::duration<double, std::micro>(total).count() / rounds;
  };
  Figures figures;
  figures.orderedUs = perReceipt(false, kTimedReceipts);
  // Each receipt found by listing reads every stored one: few rounds suffice.
  figures.listedUs = perReceipt(true, 5);
  store.sync();
  std::filesystem::remove_all(root);
  return figures;
}

}  // namespace

int main() {
  std::printf("%-16s %14s %10s %20s %10s\n", "stored receipts", "one receipt", "ratio",
              "found by listing", "ratio");
  double floorOrdered = 0;
  double floorListed = 0;
  for (const int stored : {10, 1000, 10000}) {
    const Figures figures = measure(stored);
    if (floorOrdered == 0) {
      floorOrdered = figures.orderedUs;
      floorListed = figures.listedUs;
    }
    std::printf("%-16d %11.1f us %9.2fx %17.1f us %9.2fx\n", stored, figures.orderedUs,
                figures.orderedUs / floorOrdered, figures.listedUs, figures.listedUs / floorListed);
  }
  std::printf("ratio: against the same column at 10 stored receipts\n");
  return 0;
}

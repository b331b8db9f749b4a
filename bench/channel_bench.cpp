// Encoding and decoding a reminder-sized record, the unit of every channel
// call and native-store read.
#include <benchmark/benchmark.h>

#include "korvel/channel/method_codec.h"
#include "korvel/channel/standard_codec.h"

using namespace korvel::channel;

namespace {

// Mixes texts, 64-bit integers and a boolean, so one record takes the codec through several kinds
// of value.
Value reminderRecord() {
  return Value(Map{
      {"id", Value("3F2504E0-4F89-41D3-9A0C-0305E82C3301")},
      {"profileId", Value("aHR0cHM6Ly9leGFtcGxlLm9yZw|42")},
      {"activationEpoch", Value(std::int64_t{17})},
      {"revision", Value(std::int64_t{3})},
      {"serverRevision", Value(std::int64_t{12})},
      {"nativeStatus", Value("scheduled")},
      {"atEpochMs", Value(std::int64_t{1765790000000})},
      {"sourceAtEpochMs", Value(std::int64_t{1765790000000})},
      {"title", Value("\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9 \xD8\xA7\xD9\x84\xD9\x81\xD8\xB1\xD9\x8A\xD9\x82")},
      {"taskId", Value("9C858901-8A57-4791-81FE-4C455B099BC9")},
      {"enabled", Value(true)},
  });
}

void BM_EncodeRecord(benchmark::State& state) {
  // Built before the loop, so only the encoding is timed.
  const Value record = reminderRecord();
  for (auto _ : state) benchmark::DoNotOptimize(standard_codec::encode(record));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const Bytes bytes = standard_codec::encode(reminderRecord());
  for (auto _ : state) benchmark::DoNotOptimize(standard_codec::decode(bytes));
  // Iterations times the encoded size, which lets the report show bytes per second beside the
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRecord);

void BM_DecodeSnapshotReply(benchmark::State& state) {
  // The parentheses matter: they ask for that many copies of the record, where braces could be
  // read as a list of two elements.
  List reminders(static_cast<std::size_t>(state.range(0)), reminderRecord());
  const Bytes bytes = method_codec::encodeSuccess(Value(std::move(reminders)));
  // Decodes the success envelope together with the whole list, as a caller receiving the reply
  // would.
  for (auto _ : state) benchmark::DoNotOptimize(method_codec::decodeResult(bytes));
}
// The argument is what state.range(0) returns: 1000 records per decoded reply.
BENCHMARK(BM_DecodeSnapshotReply)->Arg(1000);

}  // namespace

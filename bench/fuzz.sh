#!/usr/bin/env bash
# A longer fuzzing run than the test suite's: every libFuzzer target of the
# sanitize build in turn, each for the given time, on as many jobs as there
# are cores. New inputs are kept in build/sanitize/fuzz-corpus/<target>; a
# crash leaves its input there too and ends the script with a failure.
# Usage: bench/fuzz.sh [seconds per target]   (build the sanitize preset first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/sanitize/bin"
seconds=${1:-600}
jobs=$(nproc)

declare -A seeds=(
  [channel_decode_fuzzer]="$root/channel/fuzz/corpus"
  [payload_fuzzer]="$root/app/fuzz/corpus/payload"
  [answer_fuzzer]="$root/app/fuzz/corpus/answer"
  [http_request_fuzzer]="$root/server/fuzz/corpus/http_request"
  [timelang_fuzzer]="$root/timelang/fuzz/corpus"
  [typed_draft_fuzzer]="$root/server/fuzz/corpus/typed_draft"
)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

status=0
for target in channel_decode_fuzzer payload_fuzzer answer_fuzzer http_request_fuzzer timelang_fuzzer \
  typed_draft_fuzzer; do
  [ -x "$bin/$target" ] || { echo "build the sanitize preset first ($target is missing)" >&2; exit 1; }
  corpus="$root/build/sanitize/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: $seconds s on $jobs jobs"
  (cd "$corpus" && "$bin/$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -fork="$jobs" -print_final_stats=1 "$corpus" "${seeds[$target]}") ||
    { echo "$target found a fault; its input is in $corpus" >&2; status=1; }
done
exit "$status"

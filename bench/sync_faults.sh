#!/usr/bin/env bash
# A long run of the sync fault battery: two devices of one account editing at
# random through a fault-injecting proxy in front of korvel-server, then the
# checks that nothing was lost, nothing applied twice and every conflict was
# genuine. Prints the seed, the faults injected by kind and what was lost.
# Usage: bench/sync_faults.sh [rounds (default 2000)] [seed (default: the time)]
# Build first: cmake --build --preset release --target sync_faults_test
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/build/release/bin/sync_faults_test"
[ -x "$program" ] || { echo "build sync_faults_test in the release preset first" >&2; exit 1; }
rounds=${1:-2000}
seed=${2:-$(date +%s%N)}
seed=${seed:0:18}

echo "== sync fault battery: $rounds rounds, seed $seed"
# The server's request log (one JSON line per request) is left out.
KORVEL_SYNC_FAULTS_ROUNDS="$rounds" KORVEL_SYNC_FAULTS_SEED="$seed" QT_QPA_PLATFORM=offscreen \
  "$program" --gtest_filter='SyncFaultBattery.*' 2>&1 | grep -v '^{"time":'

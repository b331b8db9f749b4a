#!/bin/sh
# The kill test of the native store's registering pass, with many kills
# (the test command runs a few): every record old or new after each.
# Usage: bench/store_kills.sh [kills] [build folder]
set -eu
kills=${1:-200}
build=${2:-build/release}
KORVEL_STORE_KILLS=$kills exec "$build/bin/host_platform_tests" \
  --gtest_filter='StoreCrashTest.*'

#!/usr/bin/env bash
# Runs every test of the build directory given as the first argument, with throw-away
# PostgreSQL, MariaDB and Redis servers on loopback for the tests that need them, then runs
# every fuzz target over its committed corpus (`make fuzz` runs the long searches).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)

fuzz_dir=$build_dir-fuzz
# Every process of the run, the servers the tests start and the fuzz targets too, checks that
# the state of one event loop is touched only there (runtime/loop_check.hpp).
export SENTREL_LOOP_CHECKS=1
started=$(date +%s)
# How long each step took, for the log of the run.
took() { echo "-- $1: $(($(date +%s) - started)) s since the start"; }

# The fuzz targets (clang, a build directory beside the test build) build while the services
# start and the tests run: most tests wait on servers and browsers, and the build, at the lowest
# priority, takes the processor time they leave.
mkdir -p "$fuzz_dir"
# A process group of its own, so that a failed run stops the whole build.
setsid nice -n 19 "$root/scripts/run-fuzz.sh" build "$fuzz_dir" >"$fuzz_dir/build.log" 2>&1 &
fuzz_build=$!
stop_fuzz_build() { [ -n "$fuzz_build" ] && kill -- "-$fuzz_build" 2>/dev/null || true; }

services=$(mktemp -d /tmp/sentrel-services.XXXXXX)
trap '"$root/scripts/test-services.sh" stop "$services"; stop_fuzz_build' EXIT
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
. "$services/env"
took "test services started"

(cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
took "tests done"

built=0
wait "$fuzz_build" || built=$?
fuzz_build=
echo "-- fuzz targets built: $(($(stat -c %Y "$fuzz_dir/build.log") - started)) s since the start"
if [ "$built" -ne 0 ]; then
  echo "The fuzz targets did not build; the build's log:" >&2
  tail -n 60 "$fuzz_dir/build.log" >&2
  exit 1
fi
# Every fuzz target over its corpus.
"$root/scripts/run-fuzz.sh" 0 "$fuzz_dir"
took "fuzz corpora run"

#!/usr/bin/env bash
# Runs every test of the build directory given as the first argument, with throw-away
# PostgreSQL, MariaDB and Redis servers on loopback for the tests that need them, then runs
# every fuzz target over its committed corpus (`make fuzz` runs the long searches).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)

services=$(mktemp -d /tmp/sentrel-services.XXXXXX)
trap '"$root/scripts/test-services.sh" stop "$services"' EXIT
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
. "$services/env"

(cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)

# Every fuzz target over its corpus, in a clang build directory beside the test build.
"$root/scripts/run-fuzz.sh" 0 "$build_dir-fuzz"

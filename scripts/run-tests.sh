#!/usr/bin/env bash
# Runs every test of the build directory given as the first argument, with throw-away
# PostgreSQL, MariaDB and Redis servers on loopback for the tests that need them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)

services=$(mktemp -d /tmp/sentrel-services.XXXXXX)
trap '"$root/scripts/test-services.sh" stop "$services"' EXIT
"$root/scripts/test-services.sh" start "$services"
# shellcheck disable=SC1091
. "$services/env"

cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300

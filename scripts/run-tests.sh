#!/usr/bin/env bash
# Runs every test of the build directory given as the first argument.
set -euo pipefail
build_dir=${1:-build}
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300

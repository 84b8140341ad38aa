#!/usr/bin/env bash
# Prepares what `make run` needs beside the binary. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

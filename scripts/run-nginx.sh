#!/usr/bin/env bash
# Runs nginx in the foreground with everything it writes under DIR: the prefix that relative
# paths of CONFIG resolve against, and the error log (also for what goes wrong before CONFIG is
# read). For the benchmarks and the tests, which start it, stop it with SIGTERM, and write the
# configuration (its pid file and temporary paths under DIR too).
# usage: scripts/run-nginx.sh DIR CONFIG
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 DIR CONFIG" >&2
  exit 2
fi
dir=$(realpath "$1")
config=$(realpath "$2")
command -v nginx >/dev/null || PATH="$PATH:/usr/sbin"
exec nginx -p "$dir/" -c "$config" -e "$dir/error.log" -g 'daemon off;'

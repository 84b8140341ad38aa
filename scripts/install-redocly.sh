#!/usr/bin/env bash
# Installs the reference's linter, @redocly/cli at a pinned version (one that runs on Debian 12's
# Node.js 18), from npm into the directory given; does nothing when that version is there.
# Prints the path of its program.
set -euo pipefail
version=1.34.21
dir=${1:?usage: install-redocly.sh DIR}
program=$dir/node_modules/.bin/redocly
if ! [ -x "$program" ] || [ "$("$program" --version 2>/dev/null)" != "$version" ]; then
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "@redocly/cli@$version" >&2
fi
echo "$program"

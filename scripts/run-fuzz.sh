#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build directory of their own and runs every target
# for a bounded time (first argument, seconds; 60 by default), all at once, over its committed
# seed corpus in fuzz/corpus/<target>/. New inputs go to a scratch corpus, so the committed
# seeds stay as they are. A crash keeps its input in <build>/crashes/ and fails the run.
# 0 seconds runs each target over its committed corpus once and stops: the regression check
# of `make test`, seconds long, while `make fuzz` searches for new inputs.
# "build" in place of the seconds builds the targets and runs none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=${2:-$root/build-fuzz}

generator=()
[ ! -e "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DSENTREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir" --parallel "${JOBS:-$(nproc)}"
[ "$seconds" = build ] && exit 0

mkdir -p "$build_dir/crashes" "$build_dir/logs"
scratch=$(mktemp -d /tmp/sentrel-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
pids=()
targets=()
for corpus in "$root"/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  if [ "$seconds" -eq 0 ]; then
    search=(-runs=0)
  else
    mkdir -p "$scratch/$target"
    search=(-max_total_time="$seconds" "$scratch/$target")
  fi
  # -close_fd_mask=1: the targets' own standard output (log lines) goes nowhere.
  "$build_dir/fuzz_$target" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$target-" \
      "${search[@]}" "$corpus" >"$build_dir/logs/$target.log" 2>&1 &
  pids+=("$!")
  targets+=("$target")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: $(grep -m1 'stat::number_of_executed_units' "$build_dir/logs/${targets[$i]}.log" || echo ok)"
  else
    echo "fuzz_${targets[$i]} FAILED; its log:" >&2
    tail -n 60 "$build_dir/logs/${targets[$i]}.log" >&2
    failed=1
  fi
done
exit "$failed"

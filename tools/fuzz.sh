#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang and runs each over its corpus, then for
# a bounded time. Usage: tools/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
tools/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
status=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$PWD/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  mkdir -p "$corpus"
  echo "== $name: ${seconds}s over $corpus"
  # New inputs go to a scratch corpus, so a run never changes the repository.
  if ! "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" -print_final_stats=1 "$work" "$corpus" 2> "$work/log"; then
    status=1
    tail -40 "$work/log"
    ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* 2>/dev/null || true
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/log" || true
  fi
  rm -rf "$work"
done
exit $status

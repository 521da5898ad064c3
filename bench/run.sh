#!/usr/bin/env bash
# Runs every benchmark program of a release build (default build/bench).
set -euo pipefail
build=${1:-build/bench}
shopt -s nullglob
for exe in "$build"/bench/*_bench; do
  echo "== $(basename "$exe")"
  "$exe" "${@:2}"
done
if [ -x "$build/program/tiloma" ] && command -v node >/dev/null 2>&1; then
  echo "== page_paint_bench"
  node "$(dirname "${BASH_SOURCE[0]}")/page_paint_bench.mjs" "$build/program/tiloma"
  echo "== clip_roundtrip_bench"
  node "$(dirname "${BASH_SOURCE[0]}")/clip_roundtrip_bench.mjs" "$build/program/tiloma"
fi
if [ -x "$build/program/tiloma" ]; then
  echo "== road_bench"
  bash "$(dirname "${BASH_SOURCE[0]}")/road_bench.sh" "$build" "${@:2}"
fi

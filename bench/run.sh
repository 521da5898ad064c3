#!/usr/bin/env bash
# Runs every benchmark program of a release build (default build/bench).
set -euo pipefail
build=${1:-build/bench}
shopt -s nullglob
for exe in "$build"/bench/*_bench; do
  echo "== $(basename "$exe")"
  "$exe" "${@:2}"
done

#!/usr/bin/env bash
# The main job: the program without a desktop shell, serving the loopback
# bridge until Ctrl+C. Arguments after the build folder go to the program
# (--bridge-port N). The pages are built first when npm is there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
shift || true
cd "$root"
if command -v npm >/dev/null 2>&1; then
  npm --prefix ui run build --silent >/dev/null ||
    echo "run: the pages could not be built; a placeholder page is served" >&2
fi
exec "$build/program/tiloma" "$@"

#!/usr/bin/env bash
# The main job: the program without a desktop shell, serving the loopback
# bridge until Ctrl+C. Arguments after the build folder go to the program
# (--bridge-port N). The pages are built into the program by the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
shift || true
cd "$root"
exec "$build/program/tiloma" "$@"

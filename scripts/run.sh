#!/usr/bin/env bash
# The main job. The application itself is not built yet, so this reports
# what the build produced.
set -euo pipefail
build=${1:-build/release}
echo "Built in $build:"
find "$build" -maxdepth 3 -type f \( -name '*.so' -o -name '*.a' -o -perm -u+x \) \
  ! -path '*/CMakeFiles/*' ! -path '*/ggml/*' -printf '  %P\n' | sort

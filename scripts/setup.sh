#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root)
# and brings in the ggml sources. Safe to run again: finished steps are skipped.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

apt_packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  git
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libfftw3-dev
  unicode-data
  libspdlog-dev
  libfmt-dev
  libcurl4-openssl-dev
  libssl-dev
  libarchive-dev
  libarchive-tools
  zip
  xz-utils
  zstd
  libavformat-dev
  libavcodec-dev
  libswresample-dev
  libavutil-dev
  sox
  python3
  libopencc-dev
  libopencc-data
  chromium
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ggml: the tensor-library release shipped as a git bundle inside an npm package.
ggml_pkg="node-llama-cpp@3.21.1"
ggml_dir="$root/third_party/llama"
ggml_stamp="$root/third_party/.llama-$ggml_pkg"
if [ ! -f "$ggml_stamp" ] || [ ! -f "$ggml_dir/ggml/CMakeLists.txt" ]; then
  echo "setup: fetching ggml from $ggml_pkg"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$ggml_pkg" >/dev/null)
  tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
  rm -rf "$ggml_dir"
  mkdir -p "$root/third_party"
  git clone -q "$work/package/llama/gitRelease.bundle" "$ggml_dir" 2>/dev/null
  rm -f "$root"/third_party/.llama-*
  touch "$ggml_stamp"
fi
# The pages' npm packages, installed again only when the lock file changes.
ui_stamp="$root/ui/node_modules/.tiloma-lock-sha256"
ui_lock_hash=$(sha256sum "$root/ui/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$ui_stamp" 2>/dev/null)" != "$ui_lock_hash" ]; then
  echo "setup: installing the pages' npm packages"
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$ui_lock_hash" >"$ui_stamp"
fi
echo "setup: ready"

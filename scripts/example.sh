#!/usr/bin/env bash
# Builds vostrel and joins the example frames into examples/out/strip.png.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}"

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
mkdir -p examples/out
build/release/vostrel --animation examples/out/animation.png 80 examples/frames/ball-*.png \
  examples/out/strip.png
echo "wrote examples/out/strip.png and examples/out/animation.png"

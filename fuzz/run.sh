#!/usr/bin/env bash
# Builds the fuzz target and fuzzes the run for the given number of seconds
# (default 60), seeded with the conformance suite and the animation fixtures in
# every mode.
# Findings land in build/fuzz/findings/; the corpus grows in build/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" clang-14 libclang-rt-14-dev

seconds=${1:-60}
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOSTREL_FUZZ=ON -DVOSTREL_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" >/dev/null

corpus=build/fuzz/corpus findings=build/fuzz/findings
mkdir -p "$corpus" "$findings"
# The first byte of an input picks how the rest is used as a frame, or as a
# strip (see fuzz_run.cpp).
for file in tests/data/pngsuite/*.png; do
  for mode in 0 1 2 3 12 66 71 78 128 129; do
    { printf "\\x$(printf %02x "$mode")"; cat "$file"; } >"$corpus/seed-$mode-$(basename "$file")"
  done
done
# Animations, as the frames they stand for, with and without their own timing.
for file in tests/data/animations/*.gif tests/data/animations/apng-*[!d].png; do
  case "$file" in *.expected.png) continue ;; esac
  for mode in 0 1 2 3 128 192; do
    { printf "\\x$(printf %02x "$mode")"; cat "$file"; } >"$corpus/seed-$mode-$(basename "$file")"
  done
done
# Strips to split and describe: three copies of each readable file of the suite, and the example.
strips=build/fuzz/strips
mkdir -p "$strips"
cp examples/strip.png "$strips/example.png"
for file in tests/data/pngsuite/[!x]*.png; do
  build/fuzz/vostrel -q 40 "$file" "$file" "$file" "$strips/$(basename "$file")" 2>/dev/null
done
for file in "$strips"/*.png; do
  { printf '\x10'; cat "$file"; } >"$corpus/seed-split-$(basename "$file")"
  { printf '\x50'; cat "$file"; } >"$corpus/seed-split-optimized-$(basename "$file")"
  { printf '\x20'; cat "$file"; } >"$corpus/seed-info-$(basename "$file")"
  { printf '\x90'; cat "$file"; } >"$corpus/seed-apng-$(basename "$file")"
  { printf '\x91'; cat "$file"; } >"$corpus/seed-gif-$(basename "$file")"
done
# Previews of the suite's files with transparency and of grey ones, as frames:
# APNGs with colour keys, palette transparency and low depths.
previews=build/fuzz/previews
mkdir -p "$previews"
for name in tbbn0g04 tbrn2c08 tbwn0g16 tp1n3p08 basn0g02 basn6a16; do
  file=tests/data/pngsuite/$name.png
  build/fuzz/vostrel -q --animation "$previews/$name.apng.png" 40 "$file" "$file" \
    "$previews/$name.strip.png" 2>/dev/null
  for mode in 0 1 128 192; do
    { printf "\\x$(printf %02x "$mode")"; cat "$previews/$name.apng.png"; } \
      >"$corpus/seed-$mode-preview-$name.png"
  done
done
build/fuzz/fuzz/vostrel_fuzz "$corpus" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/"

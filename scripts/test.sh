#!/usr/bin/env bash
# Builds vostrel with its tests and runs them. With --sanitize, in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; with --thread-sanitize, in
# one with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" libgtest-dev

build=build/test
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build=build/sanitize
  options=(-DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON)
elif [ "${1:-}" = "--thread-sanitize" ]; then
  build=build/tsan
  # Optimised: the threads' work is heavy, and races show as well.
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_TSAN=ON)
  # A report fails the run that made it, and so the test.
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
cmake -S . -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

#!/usr/bin/env bash
# Builds the release tool and the benchmark helpers, then runs the benchmark.
# Arguments go to bench.py (--runs N, --only NAME, --tables sheet; see bench.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" "${bench_packages[@]}"

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" >/dev/null
python3 bench/bench.py --build build/bench "$@"

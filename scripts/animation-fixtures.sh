#!/usr/bin/env bash
# Writes the animation fixtures in tests/data/animations again, with Pillow,
# and the frames a browser shows for each. The files are committed; run this
# only to change them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
require_packages "${fixture_packages[@]}"
/usr/bin/python3 tests/data/animations/make_fixtures.py

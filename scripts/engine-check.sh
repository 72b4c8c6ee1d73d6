#!/usr/bin/env bash
# Has game engines draw what vostrel writes: Phaser and PixiJS, at the
# versions scripts/engines/package.json pins, load strips and sheets the
# freshly built tool made with their side files, in headless Chromium (WebGL,
# maximum texture 8192), and every frame they draw must be the frame's own
# pixels, as must every frame the browser shows of the stylesheet --css wrote.
# The recipes of docs/engines.md are what the check runs. Cases waiting for
# the tool are listed in scripts/engines/pending.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" libgtest-dev "${browser_packages[@]}" python3 python3-pil
command -v npm >/dev/null 2>&1 || require_packages nodejs npm

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# The engines from the npm registry, as the lock file names them, in the
# build folder (ignored); installed again only when the lock file changes.
engines=build/engines
if ! cmp -s scripts/engines/package-lock.json "$engines/package-lock.json" ||
   [ ! -d "$engines/node_modules" ]; then
  rm -rf "$engines"
  mkdir -p "$engines"
  cp scripts/engines/package.json scripts/engines/package-lock.json "$engines/"
  (cd "$engines" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's Pillow, for the frames, whichever python3 comes first on PATH.
/usr/bin/python3 scripts/engine-check.py "$build/vostrel" "$engines/node_modules" "$work"

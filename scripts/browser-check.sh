#!/usr/bin/env bash
# Has a real browser check the animations vostrel writes: the preview tests
# leave every APNG and GIF they check, with its strip, in a folder; headless
# Chromium decodes each with its own image decoder (WebCodecs ImageDecoder),
# frame by frame, composited, and every frame's pixels and duration must be
# the strip's. The animation fixtures go too, so that the browser confirms the
# frames and delays the tests expect of them. The unit tests themselves never
# need a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" libgtest-dev "${browser_packages[@]}" python3

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

work=$(mktemp -d)
server_pid=
browser_pid=
finish() {
  # Either may have ended by now: that is no failure of the check.
  if [ -n "$browser_pid" ]; then
    kill -- "-$browser_pid" 2>/dev/null || true
    # Its helpers write to the profile until they are gone.
    for _ in $(seq 100); do kill -0 -- "-$browser_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$browser_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work" || true
}
trap finish EXIT

mkdir "$work/files"
VOSTREL_BROWSER_CHECK_DIR="$work/files" "$build/tests/vostrel_tests" \
  --gtest_filter='preview_tool.*:*apng_format.*:*gif_preview.*:*round_trip.*' --gtest_brief=1 >"$work/tests.log" ||
  { cat "$work/tests.log"; echo "browser check: the preview tests failed" >&2; exit 1; }
# The example frames too: RGBA with soft edges, as an artist's export has them.
"$build/vostrel" -q --animation "$work/files/example.apng.png" 80 examples/frames/ball-*.png \
  "$work/files/example.strip.png"
# The fixtures other tools wrote, each with the frames and delays the tests
# expect of it (NAME.expected.png, NAME.delays).
for expected in tests/data/animations/*.expected.png; do
  base=${expected%.expected.png}
  name=fixture.$(basename "$base")
  if [ -e "$base.gif" ]; then cp "$base.gif" "$work/files/$name.gif"
  else cp "$base.png" "$work/files/$name.apng.png"; fi
  cp "$expected" "$work/files/$name.strip.png"
  cp "$base.delays" "$work/files/$name.delays"
done

python3 scripts/browser-check.py "$work/files" scripts/browser-check.html "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# A session of its own, so that the browser and all its helpers end together.
setsid chromium --headless=new --no-sandbox --disable-gpu --no-first-run \
  --user-data-dir="$work/profile" "http://127.0.0.1:$port/check.html" >"$work/browser.log" 2>&1 &
browser_pid=$!

for _ in $(seq 1200); do [ -s "$work/files/result.json" ] && break; sleep 0.1; done
if [ ! -s "$work/files/result.json" ]; then
  echo "browser check: no report from the browser within 120 s" >&2
  tail -20 "$work/browser.log" >&2
  exit 1
fi
python3 - "$work/files/result.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
for failure in report["failures"]:
    print("browser check:", failure)
print(f"browser check: {report['checked']} animations decoded by Chromium, "
      f"{len(report['failures'])} faults")
sys.exit(1 if report["failures"] or report["checked"] == 0 else 0)
PY

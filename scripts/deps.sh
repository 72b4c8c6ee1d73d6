# Sourced by the other scripts: makes sure Debian packages are installed.
# As root it installs what is missing; otherwise it names the packages and stops.

require_packages() {
  local missing=()
  if command -v dpkg-query >/dev/null 2>&1; then
    local package
    for package in "$@"; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
    done
  else
    echo "note: no dpkg here; make sure these are installed: $*" >&2
    return 0
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    return
  fi
  echo "missing system packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  return 1
}

build_packages=(cmake make g++ pkg-config libpng-dev zlib1g-dev libgif-dev nlohmann-json3-dev libzopfli-dev)
browser_packages=(chromium)
package_packages=(dpkg-dev file groff-base lintian)
# Only for making the animation fixtures again (tests/data/animations).
fixture_packages=(python3 python3-pil)
# The benchmark's references for -O 2's and -O 3's sizes, nowhere else.
bench_packages=(python3 optipng zopfli)
jobs=$(nproc 2>/dev/null || echo 2)

#!/usr/bin/env bash
# Checks the man pages, builds the Debian package in build/package, checks it
# with lintian and runs the tool unpacked from it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
require_packages "${build_packages[@]}" "${package_packages[@]}"

fail() {
  echo "package check: $*" >&2
  exit 1
}

for page in man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
  [ -z "$warnings" ] || fail "groff warns on $page:"$'\n'"$warnings"
done
echo "package check: man pages clean"

build=build/package
# Debian's hardening flags, as a package build would set them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/vostrel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)

arch=$(dpkg --print-architecture)
debs=("$build"/vostrel_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one vostrel_*_$arch.deb in $build"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$deb" = "$build/vostrel_${version}_$arch.deb" ] || fail "$deb is not named for version $version"
echo "package check: built $deb"
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog's latest entry is $changelog_version, the package $version"

# Errors fail the check; warnings are shown.
lintian_status=0
report=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || lintian_status=$?
report=$(grep -v '^running with root privileges' <<<"$report" || true)
[ -z "$report" ] || printf '%s\n' "$report"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors in $deb (exit status $lintian_status)"
echo "package check: lintian finds no errors"

depends=$(dpkg-deb -f "$deb" Depends)
for package in libpng16-16 libgif7 libzopfli1 'libstdc\+\+6'; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks ${package//\\/}: $depends"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
files=(usr/bin/vostrel usr/share/man/man1/vostrel.1.gz usr/share/man/man1/vostrel-split.1.gz
  usr/share/doc/vostrel/README.md usr/share/doc/vostrel/copyright
  usr/share/doc/vostrel/changelog.gz)
# The pages the README links to, each installed beside it.
for page in docs/*.md; do
  files+=("usr/share/doc/vostrel/$page")
done
[ -x "$build/vostrel-split" ] && files+=(usr/bin/vostrel-split)
for file in "${files[@]}"; do
  [ -f "$tmp/root/$file" ] || fail "the package lacks /$file"
done
tool=$tmp/root/usr/bin/vostrel

# The packaged tool joins the example frames.
status=0
"$tool" 80 examples/frames/*.png "$tmp/strip.png" >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "the packaged vostrel exited with $status joining examples/frames/"
signature=$(head -c 8 "$tmp/strip.png" | od -An -tx1 | tr -d ' \n')
[ "$signature" = 89504e470d0a1a0a ] || fail "the packaged vostrel wrote no PNG file"

# Each packaged tool names the package's version.
for name in vostrel vostrel-split; do
  [ -x "$tmp/root/usr/bin/$name" ] || continue
  printed=$("$tmp/root/usr/bin/$name" --version) ||
    fail "$name --version exited with $?: $printed"
  [ "$printed" = "$name $version" ] ||
    fail "$name --version printed \"$printed\", not \"$name $version\""
done
echo "package check: passed ($deb: $depends)"

#!/bin/sh
# Builds the Debian package twice, from the build folder given and from a fresh build of
# the same sources in another folder, some seconds later, and checks that both have the
# same bytes.
# Usage: reproducible_package_test.sh path/to/build path/to/source packaged-target \
#          [configure options]
set -eu
build=$1
source=$2
target=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Both packages take their timestamps from the changelog, as a user's builds do.
unset SOURCE_DATE_EPOCH
package() { # build folder, output folder
  (cd "$work" && cpack -G DEB --config "$1/CPackConfig.cmake" -B "$2" >"$2.log" 2>&1) ||
    { cat "$2.log" >&2; exit 1; }
  ls "$2"/*.deb
}
first=$(package "$build" "$work/first")
cmake -S "$source" -B "$work/build" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target "$target" documents -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
second=$(package "$work/build" "$work/second")
if ! cmp -s "$first" "$second"; then
  echo "two builds of the same sources gave different packages:"
  sha256sum "$first" "$second"
  dpkg-deb --contents "$first" >"$work/first.txt"
  dpkg-deb --contents "$second" >"$work/second.txt"
  diff "$work/first.txt" "$work/second.txt" || true
  exit 1
fi
echo "both packages: $(sha256sum <"$first" | cut -d ' ' -f 1)"

#!/bin/sh
# Builds the Debian package from a build folder, checks its name, listing and control
# fields with dpkg-deb and its whole with lintian, extracts it and runs the extracted
# program in a fresh folder, through the emulator command that follows, if any, and not
# at all after --no-run.
# Usage: debian_package_test.sh path/to/build path/to/known-good/varnel.d version \
#          debian-architecture path/to/changelog [--no-run | emulator [its options]]
set -eu
build=$1
table=$2
version=$3
arch=$4
changelog=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
deb=$work/out/varnel_${version}_${arch}.deb
if ! test -f "$deb"; then
  echo "no package varnel_${version}_${arch}.deb; cpack made: $(ls "$work/out")"
  exit 1
fi
status=0
fail() {
  echo "$*"
  status=1
}
field() { dpkg-deb --field "$deb" "$1"; }

listing=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
for path in ./usr/bin/varnel ./usr/share/man/man1/varnel.1.gz ./usr/share/doc/varnel/copyright \
  ./usr/share/doc/varnel/changelog.gz; do
  printf '%s\n' "$listing" | grep -qx "$path" || fail "the package lacks $path"
done
test "$(field Package)" = varnel || fail "Package: $(field Package)"
test "$(field Version)" = "$version" || fail "Version: $(field Version)"
test "$(field Architecture)" = "$arch" || fail "Architecture: $(field Architecture)"
test "$(field Section)" = math || fail "Section: $(field Section)"
test -n "$(field Maintainer)" || fail "no Maintainer"
test "$(field Description | head -n 1)" = "tabulate two bell curves into the text file varnel.d" ||
  fail "Description's first line: $(field Description | head -n 1)"
test "$(field Description | wc -l)" -ge 3 || fail "no long description"

# lintian, with its pedantic and informational tags too, finds nothing but the
# Maintainer's missing mail address, which the project has none to give yet.
expected_lint="E: varnel: malformed-contact Maintainer The"
lint=$(lintian --pedantic -I "$deb" 2>&1 | grep -vx 'running with root privileges is not recommended!' || true)
test "$lint" = "$expected_lint" || fail "lintian: $lint"

dpkg-deb --extract "$deb" "$work/root"
program=$work/root/usr/bin/varnel
# Dynamically linked, so that a fix to the C library reaches it, with the dependencies
# dpkg-shlibdeps found; stripped.
readelf -d "$program" | grep -q NEEDED || fail "the packaged program is not dynamically linked"
# It loads the C library and libm, and nothing else (the dynamic loader, which every
# such program loads, is named too on some architectures): each library more costs its
# start.
others=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -Ev '^(lib(c|m)[.]so[.][0-9.]+|ld[-.a-z0-9_]*[.]so[.][0-9.]+)$' || true)
test -z "$others" || fail "the packaged program loads more than libc and libm: $others"
# The program never throws: it carries no exception tables, and so no unwinder of its
# own, which the libgcc linked in would bring (some 26 KB of code on amd64).
readelf -S "$program" | grep -q '[.]gcc_except_table' &&
  fail "the packaged program carries exception tables, and an unwinder with them"
field Depends | grep -qE '(^|, )libc6(\.1)? [(]' || fail "Depends: $(field Depends)"
readelf -S "$program" | grep -q '[.]symtab' && fail "the packaged program is not stripped"
# Every file carries the time of the changelog's last entry, with git or without.
changelog_time=$(TZ=UTC date -d "@$(dpkg-parsechangelog -l "$changelog" -S Timestamp)" '+%Y-%m-%d %H:%M')
other_times=$(TZ=UTC dpkg-deb --contents "$deb" | awk '{ print $4, $5 }' | sort -u |
  grep -vx "$changelog_time" || true)
test -z "$other_times" || fail "files of the package carry other times than $changelog_time: $other_times"
for document in man/man1/varnel.1.gz doc/varnel/changelog.gz; do
  gzip -t "$work/root/usr/share/$document" || fail "$document is not gzip"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$work/root/usr/share/doc/varnel/copyright" || fail "the copyright file is not machine-readable"

if [ "${1:-}" != --no-run ]; then
  mkdir "$work/run"
  cd "$work/run"
  "$@" "$program" || fail "the packaged program failed: status $?"
  cmp -s varnel.d "$table" || fail "the packaged program wrote another table"
fi
exit $status

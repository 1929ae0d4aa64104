#!/bin/sh
# Installs the build into a fresh prefix and checks the program, its manual page and its
# documents; the program runs through the emulator command that follows, if any, and not
# at all after --no-run. Then uninstalls as doc/install.md says, from the install's
# manifest, and checks that neither a file nor a folder the install made is left.
# Usage: install_test.sh path/to/build [--no-run | emulator [its options]]
set -eu
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/varnel" || { echo "bin/varnel is not installed"; exit 1; }
page=$prefix/share/man/man1/varnel.1.gz
test -f "$page" || { echo "share/man/man1/varnel.1.gz is not installed"; exit 1; }
MANWIDTH=80 man -l "$page" | grep -q "^NAME$"
for document in changelog.gz copyright; do
  test -f "$prefix/share/doc/varnel/$document" ||
    { echo "share/doc/varnel/$document is not installed"; exit 1; }
done
mkdir "$prefix/run"
if [ "${1:-}" != --no-run ]; then
  (cd "$prefix/run" && "$@" "$prefix/bin/varnel" && test "$(wc -c <varnel.d)" -eq 12462)
fi
manifest=$build/install_manifest.txt
xargs rm -f <"$manifest" && xargs -n 1 dirname <"$manifest" | sort -u | xargs rmdir -p --ignore-fail-on-non-empty
left=$(find "$prefix" -mindepth 1 ! -path "$prefix/run" ! -path "$prefix/run/*")
test -z "$left" || { echo "left after the uninstall: $left"; exit 1; }

#!/bin/sh
# Installs the build into a fresh prefix and checks the program and its manual page; the
# program runs through the emulator command that follows, if any.
# Usage: install_test.sh path/to/build [emulator [its options]]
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
cd "$prefix" && "$@" "$prefix/bin/varnel" && test "$(wc -c <varnel.d)" -eq 12462

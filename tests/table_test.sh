#!/bin/sh
# Runs the program in a fresh folder, through the emulator command that follows, if any,
# and checks what a user compares: the file's bytes against the known-good table, an
# empty standard error and a status of 0.
# Usage: table_test.sh path/to/varnel path/to/known-good/varnel.d [emulator [its options]]
set -eu
program=$1
table=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
status=0
"$@" "$program" 2>errors || status=$?
test "$status" -eq 0 || { echo "the program ended with status $status"; exit 1; }
test ! -s errors || { echo "the program wrote to standard error:"; cat errors; exit 1; }
cmp varnel.d "$table"

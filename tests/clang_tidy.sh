#!/bin/sh
# Runs clang-tidy over one source file and, when it finds nothing, makes the stamp that
# the build keeps until the file or anything it reads changes. Prints the diagnostics
# only when it fails, and a line every 5 s while it runs: a large test file takes tens of
# seconds on one core, and a build that says nothing that long looks hung.
# Usage: clang_tidy.sh path/to/clang-tidy path/to/build path/to/source.cpp path/to/stamp
set -eu
tidy=$1
build=$2
file=$3
stamp=$4
mkdir -p "$(dirname "$stamp")"
rm -f "$stamp"
log=$stamp.log
"$tidy" -quiet -p "$build" --extra-arg=-Wno-ignored-optimization-argument "$file" >"$log" 2>&1 &
tidy_pid=$!
ticks=0  # of 0.2 s: the stamp follows the check at once
while kill -0 "$tidy_pid" 2>/dev/null; do
  sleep 0.2
  ticks=$((ticks + 1))
  if [ $((ticks % 25)) -eq 0 ] && kill -0 "$tidy_pid" 2>/dev/null; then
    echo "clang-tidy $(basename "$file"): still checking, $((ticks / 5)) s"
  fi
done
if wait "$tidy_pid"; then
  touch "$stamp"
else
  # Its count of the warnings it hid in the headers of the system and GoogleTest, tens
  # of thousands, says nothing of the file.
  grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated[.]$' "$log" >&2 || true
  exit 1
fi

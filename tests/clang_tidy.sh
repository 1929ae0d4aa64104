#!/bin/sh
# Runs clang-tidy over one source file and, when it finds nothing, makes the stamp that
# the build keeps until the file or anything it reads changes. Prints the diagnostics
# only when it fails, and a line every 5 s while it runs (heartbeat.sh).
# Usage: clang_tidy.sh path/to/clang-tidy path/to/build path/to/source.cpp path/to/stamp
set -eu
tidy=$1
build=$2
file=$3
stamp=$4
mkdir -p "$(dirname "$stamp")"
rm -f "$stamp"
log=$stamp.log
if sh "$(dirname "$0")/heartbeat.sh" "clang-tidy $(basename "$file")" --log "$log" \
  "$tidy" -quiet -p "$build" --extra-arg=-Wno-ignored-optimization-argument "$file"; then
  touch "$stamp"
else
  # Its count of the warnings it hid in the headers of the system and GoogleTest, tens
  # of thousands, says nothing of the file.
  grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated[.]$' "$log" >&2 || true
  exit 1
fi

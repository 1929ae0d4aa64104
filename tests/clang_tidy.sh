#!/bin/sh
# Runs clang-tidy over one source file, unless nothing it reads has changed since its
# last clean run on that file: the sources and headers, the check settings, the compile
# commands and clang-tidy itself. Prints the diagnostics only when it fails.
# Usage: clang_tidy.sh path/to/clang-tidy path/to/build path/to/source file
set -eu
tidy=$1
build=$2
source=$3
file=$4
inputs=$(find "$source/src" "$source/tests" "$source/bench" "$source/.clang-tidy" \
  -name '*.cpp' -o -name '*.h' -o -name .clang-tidy | sort)
key=$({
  "$tidy" --version
  cat "$build/compile_commands.json"
  printf '%s\n' "$file" "$inputs"
  printf '%s\n' "$inputs" | xargs cat
} | sha256sum | cut -d ' ' -f 1)
mkdir -p "$build/clang-tidy"
stamp=$build/clang-tidy/$(printf '%s' "${file#"$source"/}" | tr / _).clean
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "clang-tidy: nothing it reads changed since its last clean run"
  exit 0
fi
rm -f "$stamp"
log=$stamp.log
if "$tidy" -quiet -p "$build" --extra-arg=-Wno-ignored-optimization-argument "$file" \
  >"$log" 2>&1; then
  echo "$key" >"$stamp"
else
  # Its count of the warnings it hid in the headers of the system and GoogleTest, tens
  # of thousands, says nothing of the file.
  grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated[.]$' "$log" || true
  exit 1
fi

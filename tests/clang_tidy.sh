#!/bin/sh
# Runs clang-tidy over every source file, in parallel, unless nothing it reads has
# changed since its last clean run: the sources and headers, the check settings, the
# compile commands and clang-tidy itself. Prints its diagnostics only when it fails.
# Usage: clang_tidy.sh path/to/clang-tidy path/to/build path/to/source
set -eu
tidy=$1
build=$2
source=$3
stamp=$build/clang-tidy.clean
inputs=$(find "$source/src" "$source/tests" "$source/bench" "$source/.clang-tidy" \
  -name '*.cpp' -o -name '*.h' -o -name .clang-tidy | sort)
key=$({
  "$tidy" --version
  cat "$build/compile_commands.json"
  printf '%s\n' "$inputs"
  printf '%s\n' "$inputs" | xargs cat
} | sha256sum | cut -d ' ' -f 1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "clang-tidy: nothing it reads changed since its last clean run"
  exit 0
fi
rm -f "$stamp"
files=$(printf '%s\n' "$inputs" | grep '\.cpp$')
log=$build/clang-tidy.log
if printf '%s\n' "$files" | xargs -P "$(nproc)" -n 1 "$tidy" -quiet -p "$build" \
  --extra-arg=-Wno-ignored-optimization-argument >"$log" 2>&1; then
  echo "$key" >"$stamp"
  echo "clang-tidy: $(printf '%s\n' "$files" | wc -l) files clean"
else
  cat "$log"
  exit 1
fi

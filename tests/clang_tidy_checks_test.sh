#!/bin/sh
# Every check that clang-tidy turns on for the sources is named in .clang-tidy: no pattern
# turns on a check that nobody chose, whatever the release of clang-tidy.
# Usage: clang_tidy_checks_test.sh path/to/clang-tidy path/to/source/folder
set -eu
tidy=$1
source_dir=$2
named=$(mktemp)
enabled=$(mktemp)
trap 'rm -f "$named" "$enabled"' EXIT
# The names of the Checks key: the indented lines after it, up to the next key.
sed -n '/^Checks:/,/^[A-Za-z]/p' "$source_dir/.clang-tidy" | sed -n 's/^ *\([a-z][A-Za-z0-9._-]*\),*$/\1/p' |
  sort >"$named"
(cd "$source_dir/src" && "$tidy" --list-checks) | sed -n 's/^ \{4\}\([a-z].*\)$/\1/p' | sort >"$enabled"
[ -s "$enabled" ] || { echo "$tidy --list-checks listed no check" >&2; exit 1; }
unnamed=$(comm -13 "$named" "$enabled")
if [ -n "$unnamed" ]; then
  echo "clang-tidy turns on checks that .clang-tidy does not name:" >&2
  printf '  %s\n' $unnamed >&2
  exit 1
fi

#!/bin/sh
# The table of doc/architectures.md, but for its native row, is the one derived from
# cmake/architectures.txt, row for row.
# Usage: architectures_doc_test.sh path/to/architectures.sh path/to/architectures.md
set -eu
derived=$(mktemp)
trap 'rm -f "$derived"' EXIT
"$1" markdown >"$derived"
if ! grep "^| \`" "$2" | grep -v "^| \`VARNEL_ARCH\`" | diff -u "$derived" -; then
  echo "the table of $2 differs from the one cmake/architectures.sh markdown prints" >&2
  exit 1
fi

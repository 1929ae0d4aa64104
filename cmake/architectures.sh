#!/bin/sh
# Prints what is derived from the table of architectures, cmake/architectures.txt:
#   names     the names VARNEL_ARCH takes, one per line
#   packages  the Debian packages the cross workflows need, one per line
#   markdown  the rows of the table in doc/architectures.md
set -eu
table=$(dirname "$0")/architectures.txt
rows() { grep '^[a-z]' "$table"; }
case ${1-} in
names) rows | awk '{ print $1 }' ;;
packages)
  printf '%s\n' googletest qemu-user-static
  rows | awk '{ print "g++-" $2 }'
  ;;
markdown)
  rows | awk '{
    what = $6
    for (i = 7; i <= NF; i++) what = what " " $i
    if ($5 == "port") printf "| `%s` (port) | %s | `%s-g++` | the port'\''s leg under `qemu-%s-static` |\n", $1, what, $2, $4
    else printf "| `%s` | %s | `%s-g++` | the suite under `qemu-%s-static` |\n", $1, what, $2, $4
  }'
  ;;
*)
  echo "usage: $0 names|packages|markdown" >&2
  exit 2
  ;;
esac

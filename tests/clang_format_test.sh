#!/bin/sh
# The sources are formatted as .clang-format says, by a clang-format whose formatting the
# code is held to: releases format the same settings differently, so another release
# skips the check, saying why, rather than fail the build by itself.
# Usage: clang_format_test.sh path/to/clang-format source...
set -eu
format=$1
shift
held="14 19"  # Debian 12's and Debian 13's
major=$("$format" --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
case " $held " in
  *" $major "*) exec "$format" --dry-run -Werror "$@" ;;
esac
echo "clang-format ${major:-of no known version} is not one the code is held to ($held): not checked"
exit 77

#!/bin/sh
# Renders the manual page with man and checks that each of its sections is there.
# Usage: man_page_test.sh path/to/varnel.1
set -eu
page=$1
rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
status=0
for section in NAME SYNOPSIS DESCRIPTION "FILE FORMAT" DIAGNOSTICS "EXIT STATUS" SIGNALS \
  FILES EXAMPLE; do
  if ! printf '%s\n' "$rendered" | grep -qx "$section"; then
    echo "missing section: $section"
    status=1
  fi
done
# The words users look for in it.
for words in "varnel.d" "12462 bytes" "write start: can't write file" \
  "endfile: truncation failed in endfile" "Interrupt" "IOT Trap"; do
  if ! printf '%s\n' "$rendered" | grep -qF -- "$words"; then
    echo "missing text: $words"
    status=1
  fi
done
exit $status

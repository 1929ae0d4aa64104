#!/usr/bin/env bash
# Prints the Debian mirror to fetch from: VARNEL_MIRROR where it is set, else the first
# Debian archive this machine's apt takes its packages from. Stops with one line when
# neither gives one.
set -euo pipefail
if [[ -n ${VARNEL_MIRROR:-} ]]; then
  printf '%s\n' "$VARNEL_MIRROR"
  exit 0
fi
mirror=$(apt-get indextargets --format '$(SITE)' 2>/dev/null | grep -m 1 '/debian$' || true)
if [[ -z $mirror ]]; then
  echo "debian_mirror.sh: no Debian mirror: set VARNEL_MIRROR, or give apt a Debian source" \
    "(apt-get indextargets lists none)" >&2
  exit 1
fi
printf '%s\n' "$mirror"

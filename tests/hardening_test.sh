#!/bin/sh
# Checks that every source of the program was compiled with the hardening that Debian's
# dpkg-buildflags gives its architecture (the flags hardening=+all adds to
# hardening=-all): fortified calls and the stack protector leave no mark a tool can read
# in the program, so the compile commands are what shows them. Linking is lintian's to
# check (relro, immediate binding, position-independent code).
# Usage: hardening_test.sh path/to/build debian-architecture path/to/source
set -eu
build=$1
arch=$2
source=$3
flags() { # setting, kind
  DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=$1 dpkg-buildflags --get "$2" | tr ' ' '\n'
}
expected=$(for kind in CPPFLAGS CXXFLAGS; do
  flags -all "$kind" >without
  flags +all "$kind" | grep -vxF -f without || true
done)
rm -f without
test -n "$expected" || { echo "dpkg-buildflags gives $arch no hardening to check"; exit 1; }
status=0
for file in "$source"/src/*.cpp; do
  # The command of each compile of this source, one per line, from the compilation
  # database CMake writes.
  commands=$(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        print(entry["command"])' "$build/compile_commands.json" "$file")
  test -n "$commands" || { echo "no compile command for $file"; status=1; continue; }
  for flag in $expected; do
    printf '%s\n' "$commands" | while read -r command; do
      case " $command " in
      *" $flag "*) ;;
      *) echo "$file compiled without $flag"; exit 1 ;;
      esac
    done || status=1
  done
done
exit $status

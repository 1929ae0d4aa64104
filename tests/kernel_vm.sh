#!/usr/bin/env bash
# Runs the unit and end-to-end tests of a build folder under a Debian release's own
# kernel: its linux-image package from the mirror, booted with software emulation (no
# KVM needed) and two virtual CPUs, with a root in memory that holds the tests, the
# programs they run and the libraries these load, at the paths the build gave them. The
# machine's first process is the build's vm_init (tests/vm_init.cpp), which reads the
# command from a file of the root. It ends with the tests' status: 0 only when every
# test passed, and the machine is stopped after VARNEL_VM_TIMEOUT seconds (900). What the
# machine prints comes through with its terminal controls left out: the firmware's resets
# and clears never reach the caller's terminal.
# Usage: tests/kernel_vm.sh SUITE BUILD_FOLDER [GoogleTest arguments]
#   SUITE: bookworm (Debian 12, Linux 6.1) or trixie (Debian 13, Linux 6.12)
#   BUILD_FOLDER: a build with the tests: a native one (build/check) boots an amd64
#   machine under qemu-system-x86_64; the arm64 cross build (build/arm64) an arm64 one
#   under qemu-system-aarch64, where the tests run the program directly.
# The mirror is VARNEL_MIRROR's, else the one this machine's apt uses; VARNEL_VM_CPUS sets
# the virtual CPUs (2). Needs qemu-system-x86 or qemu-system-arm, cpio and dpkg-deb; every
# one missing is named in one line.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tests/kernel_vm.sh SUITE BUILD_FOLDER [GoogleTest arguments]"
suite=${1:?$usage}
build=$(cd "${2:?$usage}" && pwd)
shift 2
cpus=${VARNEL_VM_CPUS:-2}
limit=${VARNEL_VM_TIMEOUT:-900}
tests_binary=$build/tests/varnel_tests
init_binary=$build/tests/vm_init
for built in "$tests_binary" "$init_binary"; do
  [[ -x $built ]] || { echo "kernel_vm.sh: $built is not built" >&2; exit 1; }
done

# The machine follows the build: its architecture, its compiler for the first process.
architecture=$(sed -n 's/^VARNEL_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")
case ${architecture:-amd64} in
  amd64)
    architecture=amd64 qemu=qemu-system-x86_64 qemu_package=qemu-system-x86 console=ttyS0
    machine=(-machine q35 -accel tcg -cpu max) ;;
  arm64)
    qemu=qemu-system-aarch64 qemu_package=qemu-system-arm console=ttyAMA0
    machine=(-machine virt -accel tcg -cpu max) ;;
  *)
    echo "kernel_vm.sh: no machine for $architecture builds: amd64 and arm64 boot" >&2
    exit 1 ;;
esac
missing=()
for tool in "$qemu:$qemu_package" cpio:cpio dpkg-deb:dpkg; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]} > 0)); then
  echo "kernel_vm.sh: missing, install with: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

work=$build/kernel-vm/$suite-$architecture
mkdir -p "$work"
say() { echo "kernel_vm.sh: $*"; }
# A line every 5 s while the leg runs: the fetch and the tests (brief, they print only
# failures) would otherwise leave it silent for tens of seconds, as if hung.
(while sleep 5; do say "still running, ${SECONDS} s"; done) &
ticker=$!
trap 'kill "$ticker" 2>/dev/null || true' EXIT

# The release's kernel, fetched once into the build folder through an apt of its own,
# which reads the mirror's signed lists with this machine's keyring.
kernel=$(ls "$work"/vmlinuz-* 2>/dev/null | head -n 1 || true)
if [[ -z $kernel ]]; then
  mirror=$("$source_dir/tests/debian_mirror.sh")
  apt_dir=$work/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb $mirror $suite main" >"$apt_dir/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
               -o Dir::State::status=/dev/null -o "APT::Architecture=$architecture"
               -o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" -qq update
  image=$(apt-cache "${apt_options[@]}" depends "linux-image-$architecture" |
          sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  [[ -n $image ]] || {
    echo "kernel_vm.sh: $suite has no linux-image-$architecture at $mirror" >&2
    exit 1
  }
  (cd "$apt_dir" && apt-get "${apt_options[@]}" -qq download "$image")
  dpkg-deb --fsys-tarfile "$apt_dir/$image"_*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
  mv "$work"/boot/vmlinuz-* "$work/"
  rmdir "$work/boot"
  rm -rf "$apt_dir"
  kernel=$(ls "$work"/vmlinuz-*)
fi
say "$suite's kernel: $(basename "$kernel")"

# The root: the first process, the tests, the programs they start and their data, each
# at its own path, with the libraries the dynamic ones load.
root=$work/root
rm -rf "$root"
mkdir -p "$root/tmp" "$root/dev" "$root/proc" "$root/sys"
cp "$init_binary" "$root/init"
place() { # file: copied to the same path in the root, with what its links lead through
  local file=$1
  mkdir -p "$root$(dirname "$file")"
  cp -L "$file" "$root$file"
}
binaries=("$tests_binary" "$build/varnel" "$build/packaged/varnel")
for binary in "${binaries[@]}"; do
  place "$binary"
  # A static program has no libraries: ldd then fails, and says so; a cross build's are
  # all static.
  for library in $(ldd "$binary" 2>/dev/null | grep -o '/[^ ]*' || true); do
    place "$library"
  done
done
# The known-good table, where the build's own sources hold it.
build_sources=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
place "$build_sources/tests/data/varnel.d"
# Every folder on the way may be entered by the tests' unprivileged user.
find "$root" -type d -exec chmod 755 {} +
chmod 1777 "$root/tmp"
# The command, each word ended by a NUL byte, as the first process reads it.
printf '%s\0' "$tests_binary" "$@" >"$root/command"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd"

log=$work/console.log
# A kernel that dies before its first process starts is the emulator's trouble, not the
# tests' (Debian 13's once panicked at boot in a software-emulated SMP machine, an int3 in
# sched_clock_cpu while the kernel patched its own code): such a boot is tried again, at
# most twice. A run whose tests started counts as it ends.
for boot in 1 2 3; do
  say "booting with $cpus virtual CPUs: $tests_binary $*"
  start=$SECONDS
  # The console is the first serial port. Escape sequences and other controls are taken
  # out, so that the firmware's screen codes reach neither the terminal nor the log.
  timeout "$limit" "$qemu" "${machine[@]}" -smp "$cpus" -m 2048 \
    -nographic -no-reboot -kernel "$kernel" -initrd "$work/initrd" \
    -append "console=$console panic=-1 quiet" </dev/null 2>&1 |
    perl -pe 'BEGIN { $| = 1 } s/\e(\[[0-?]*[ -\/]*[@-~]|\][^\a\e]*(\a|\e\\)?|[ -\/]*[0-~])//g; s/[\x00-\x08\x0b-\x1f\x7f]//g' |
    tee "$log" || true
  say "$suite, $architecture: $((SECONDS - start)) s from boot to power-off"
  grep -q 'vm_init: running' "$log" && break
  say "the kernel ended before its first process ran (boot $boot of 3)"
done
grep -q '^vm_init: exit status 0' "$log"

#!/usr/bin/env bash
# Runs the README's set-up as a newcomer would on a Debian that never saw the project: a
# fresh `debootstrap --variant=minbase` root, where it runs, each taken from the README as
# it stands and in a root shell (so without `sudo`, as the README says):
# - the install line of the program and its build-and-run command, whose varnel.d must be
#   the known table (the README's cmp);
# - the package command, which must stop and name dpkg-dev;
# - the unit and end-to-end tests alone, with GoogleTest added;
# - the install line of the tests; doc/install.md's install into ~/.local, both manual
#   pages read with man, and its uninstall; the package command again, which must now make
#   and install a hardened package, then its removal; and the test command.
# For each it prints its time, its status and its longest silence, and for the installs
# the download and disk that apt reported. It ends with status 0 only when every step
# did as the README says. It is slow and needs root, debootstrap and the network to a
# Debian mirror, so it stays out of the test command; CI runs it for Debian 13.
# Usage: sudo tests/fresh_debian.sh [--record] [folder for the root (a new temporary one)]
# --record writes the report into doc/fresh-debian.md and the release's line into the
# README, where the reader meets them. The mirror is VARNEL_MIRROR's, else the one this
# machine's apt uses (tests/debian_mirror.sh); VARNEL_SUITE sets the release (bookworm),
# VARNEL_CORES the
# cores the commands run on, as taskset -c takes them (all: on 0,1 it is a two-core
# machine); VARNEL_CROSS an architecture whose cross workflow runs last, with the release's
# own emulator.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mirror=$("$source_dir/tests/debian_mirror.sh")
suite=${VARNEL_SUITE:-bookworm}
record=
[[ ${1:-} == --record ]] && { record=yes; shift; }
pin=()
[[ -n ${VARNEL_CORES:-} ]] && pin=(taskset -c "$VARNEL_CORES")

if ((EUID != 0)); then
  echo "fresh_debian.sh: run it as root (sudo tests/fresh_debian.sh)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "fresh_debian.sh: debootstrap is missing: apt-get install --no-install-recommends debootstrap" >&2
  exit 1
}

root=${1:-$(mktemp -d /var/tmp/varnel-fresh.XXXXXX)}
mkdir -p "$root"
[[ -z $(ls -A "$root") ]] || { echo "fresh_debian.sh: $root is not empty" >&2; exit 1; }
# It becomes the root's /, which every user may enter, as on a real machine (mktemp -d
# makes it for its owner alone, and the tests that run as another user could not work).
chmod 755 "$root"
log=$root.log
report=$root.report
: >"$report"
# A line of the report: on the terminal, and kept for --record.
say() { printf '%s\n' "$*" | tee -a "$report"; }
echo "fresh_debian.sh: root $root, whole output in $log"
commit=$(git -C "$source_dir" rev-parse --short HEAD)
cores="$(${pin[@]} nproc) of $(nproc --all) cores"
# The root runs on this machine's kernel, not on its release's own (tests/kernel_vm.sh).
kernel="Linux $(uname -r)"
say "on $(uname -m), $kernel, $cores, $(date -u '+%F %H:%M UTC'), commit $commit"

# The README's command lines, and doc/install.md's: the indented lines that follow the
# mark "<!-- command: NAME -->", a command that runs on over a line break included.
readme_line() { # name
  local command
  command=$(cat "$source_dir/README.md" "$source_dir/doc/install.md" |
            awk -v mark="<!-- command: $1 -->" '
              $0 == mark { found = 1; next }
              found && /^    / { sub(/^    /, ""); print; next }
              found { exit }')
  [[ -n $command ]] || { echo "fresh_debian.sh: the README marks no command $1" >&2; exit 1; }
  printf '%s\n' "${command//sudo /}"
}
program_install_line=$(readme_line program-install)
run_line=$(readme_line run)
tests_alone_line=$(readme_line tests-alone)
grep -q 'GoogleTest (`libgtest-dev`)' "$source_dir/README.md" ||
  { echo "fresh_debian.sh: the README no longer says what the tests alone need" >&2; exit 1; }
test_install_line=$(readme_line test-install)
test_line=$(readme_line test)
package_line=$(readme_line package)
local_install_line=$(readme_line local-install)
local_uninstall_line=$(readme_line local-uninstall)

# Each step's output is kept whole in the log; on the terminal, its time, status and
# longest silence (the longest time between two lines it printed, or before the first).
# Its output alone is in $root.output.
step() { # name, command run in the root
  local name=$1 command=$2 status
  echo "== $name: $command" >>"$log"
  set +e
  "${pin[@]}" unshare -m chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -e -c "cd /root/varnel && $command" 2>&1 |
    perl -MTime::HiRes=time -e '
      my ($start, $longest, $where) = (time, 0, "the start"); my $last = $start;
      while (<STDIN>) {
        my $t = time;
        if ($t - $last > $longest) { ($longest, $where) = ($t - $last, $_) }
        $last = $t; print;
      }
      my $t = time;
      if ($t - $last > $longest) { ($longest, $where) = ($t - $last, "the end") }
      $where =~ s/\r?\n\z//; $where =~ s/.*\r//s; $where =~ s/^\s+//; $where =~ s/\s{2,}.*//;
      printf STDERR "%.0f s, longest silence %.1f s (before \"%s\")", $t - $start, $longest,
        $where' 2>"$root.step" | tee "$root.output" >>"$log"
  status=${PIPESTATUS[0]}
  set -e
  say "$name: $(cat "$root.step"), status $status"
  return "$status"
}
failures=0
failed() { say "  FAILED: $*"; failures=$((failures + 1)); }
# Runs a step that must succeed; the script goes on after a failure, to report the rest.
must() { step "$@" || failed "$1 ended with a nonzero status"; }

echo "== debootstrap --variant=minbase $suite" >>"$log"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >>"$log" 2>&1
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A plain Debian has its package lists; apt asks before it installs, and here says yes.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90yes"
mkdir -p "$root/root"
git clone -q "$source_dir" "$root/root/varnel"
for mount in proc sys dev dev/pts; do
  mount --bind "/$mount" "$root/$mount"
done
trap 'for mount in dev/pts dev sys proc; do umount "$root/$mount" 2>/dev/null || true; done' EXIT
chroot "$root" apt-get update >>"$log" 2>&1
release="Debian $(cat "$root/etc/debian_version") ($suite)"
say "$release"

# What an install took, from apt's own lines; what it downloaded; what the last step took.
apt_figures() { grep -E '^(Need to get|After this operation)' "$root.output" | sed 's/^/  /' | tee -a "$report"; }
downloaded() { sed -n 's/^Need to get \(.*\) of archives.*/\1/p' "$root.output"; }
on_disk() { sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p' "$root.output"; }
step_seconds() { sed 's/ s,.*//' "$root.step"; }
version_of() { # command in the root: the first number of its version line
  chroot "$root" sh -c "$1 --version 2>/dev/null" | head -n 1 | grep -o '[0-9][0-9.]*[0-9]' | head -n 1
}
must program-install "$program_install_line"
apt_figures
program_download=$(downloaded)
program_disk=$(on_disk)
must run "$run_line"
if cmp -s "$root/root/varnel/varnel.d" "$source_dir/tests/data/varnel.d"; then
  say "  varnel.d is the known table"
else
  failed "varnel.d is not the known table"
fi
# Without dpkg-dev, the package command stops and names it.
if step package-without-dpkg-dev "$package_line"; then
  failed "the package command made a package without dpkg-dev"
elif grep -q "needs dpkg-dev" "$root.output"; then
  say "  stopped: $(grep -m 1 -A 2 "package needs dpkg-dev" "$root.output" | tr -s ' \n' ' ' |
                    sed 's/^ //; s/ $//')"
else
  failed "the package command stopped without naming dpkg-dev"
fi
must tests-alone "apt-get install libgtest-dev && $tests_alone_line"
tests_alone_time=$(step_seconds)
must test-install "$test_install_line"
apt_figures
test_download=$(downloaded)
test_disk=$(on_disk)
# doc/install.md's install into ~/.local, both manual pages read as the pages say (man-db
# came with the tests' list), and the uninstall, which must leave nothing of it.
must local-install "$local_install_line"
must manual-pages "man -P cat ~/.local/share/man/man1/varnel.1.gz >/dev/null && man -P cat ./doc/varnel.1 >/dev/null"
must local-uninstall "$local_uninstall_line"
if [[ -e $root/root/.local/bin/varnel || -e $root/root/.local/share/man/man1/varnel.1.gz ]]; then
  failed "the uninstall left the program or its page in ~/.local"
fi
# With it, in the same build folder, configured before it came: a hardened package.
must package "$package_line"
if chroot "$root" readelf -d /usr/bin/varnel 2>/dev/null | grep -q 'FLAGS.*BIND_NOW'; then
  say "  installed /usr/bin/varnel, bound at load (hardened); Depends: $(chroot "$root" dpkg-query -W -f '${Depends}' varnel)"
else
  failed "the installed /usr/bin/varnel is not hardened"
fi
chroot "$root" apt-get remove -y varnel >>"$log" 2>&1
must test "$test_line"
test_time=$(step_seconds)
test_silence=$(sed 's/.*longest silence \([0-9.]*\) s.*/\1/' "$root.step")
# One cross leg as a user of this release runs it, with the release's own emulator:
# VARNEL_CROSS names its architecture (CI: s390x on Debian 13), installed with the line
# its configure prints.
if [[ -n ${VARNEL_CROSS:-} ]]; then
  triplet=$(awk -v name="$VARNEL_CROSS" '$1 == name { print $2 }' \
                "$source_dir/cmake/architectures.txt")
  [[ -n $triplet ]] || { echo "fresh_debian.sh: no architecture $VARNEL_CROSS" >&2; exit 1; }
  must "cross-$VARNEL_CROSS" "apt-get install --no-install-recommends qemu-user-static \
    googletest g++-$triplet && export CMAKE_BUILD_PARALLEL_LEVEL=\$(nproc) \
    CTEST_PARALLEL_LEVEL=\$(nproc) && VARNEL_ARCH=$VARNEL_CROSS cmake --workflow --preset cross"
fi
say "  build folders: $(du -sh "$root/root/varnel/build" | cut -f 1)"
tools="g++ $(version_of g++), CMake $(version_of cmake), clang-tidy $(version_of clang-tidy)"
say "  with $tools"
((failures == 0)) || say "$failures steps did not do as the README says"

if [[ -n $record ]]; then
  # doc/fresh-debian.md: the whole report, in the section of this release and core count.
  # The README: one line for this release, in its list.
  key="$suite, $(${pin[@]} nproc) cores"
  line="- $release, with $tools, at commit $commit on $(date -u +%F), $cores, $kernel:"
  line+=" the program's install $program_download ($program_disk on disk), the tests'"
  line+=" $test_download ($test_disk on disk), the tests"
  line+=" alone ${tests_alone_time} s, the test command ${test_time} s (longest silence ${test_silence} s)"
  ((failures == 0)) || line+=", $failures steps failed"
  KEY=$key REPORT=$(sed 's/^/    /' "$report") perl -0pi -e '
    my $begin = "<!-- run: $ENV{KEY} -->"; my $end = "<!-- end of run -->";
    my $block = "$begin\n$ENV{REPORT}\n$end";
    s/\Q$begin\E.*?\Q$end\E/$block/s or $_ .= "\n$block\n";' "$source_dir/doc/fresh-debian.md"
  # The README's lines stay within 80 columns: the entry is folded, its later lines
  # indented under the first.
  entry=$(fold -s -w 78 <<<"$line" | sed 's/ *$//; 2,$s/^/  /')
  KEY=$suite ENTRY=$entry perl -0pi -e '
    my $begin = "<!-- fresh Debian runs -->"; my $end = "<!-- end of fresh Debian runs -->";
    /\Q$begin\E\n(.*?)\Q$end\E/s or die "the README has no list of fresh Debian runs\n";
    my @entries = grep { !/\($ENV{KEY}\)/ } split /\n(?=- )/, $1 =~ s/\n\z//r;
    my $list = join "", map { "$_\n" } sort(@entries, $ENV{ENTRY});
    s/\Q$begin\E\n.*?\Q$end\E/$begin\n$list$end/s;' "$source_dir/README.md"
  echo "fresh_debian.sh: recorded in doc/fresh-debian.md and README.md"
fi
((failures == 0))

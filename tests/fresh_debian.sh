#!/usr/bin/env bash
# Runs the README's set-up as a newcomer would on a Debian that never saw the project: a
# fresh `debootstrap --variant=minbase` root, where it runs the README's install line of
# the program and its build-and-run command, the unit and end-to-end tests alone with
# GoogleTest added, then the install line of the tests and the test command, each taken
# from the README as it stands, in a root shell (so without `sudo`, as the README says).
# For each it prints its time, its status and its longest silence, and for the installs
# the download and disk that apt reported. It is slow and needs root, debootstrap and
# the network to a Debian mirror, so it stays out of the test command.
# Usage: sudo tests/fresh_debian.sh [folder for the root (a new temporary one)]
# VARNEL_MIRROR sets the mirror (http://deb.debian.org/debian), VARNEL_SUITE the
# release (bookworm), VARNEL_CORES the cores the commands run on, as taskset -c takes
# them (all: on 0,1 it is a two-core machine).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mirror=${VARNEL_MIRROR:-http://deb.debian.org/debian}
suite=${VARNEL_SUITE:-bookworm}
pin=()
[[ -n ${VARNEL_CORES:-} ]] && pin=(taskset -c "$VARNEL_CORES")

if ((EUID != 0)); then
  echo "fresh_debian.sh: run it as root (sudo tests/fresh_debian.sh)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "fresh_debian.sh: debootstrap is missing: apt-get install debootstrap" >&2
  exit 1
}

root=${1:-$(mktemp -d /var/tmp/varnel-fresh.XXXXXX)}
mkdir -p "$root"
[[ -z $(ls -A "$root") ]] || { echo "fresh_debian.sh: $root is not empty" >&2; exit 1; }
log=$root.log
echo "fresh_debian.sh: root $root, whole output in $log"
echo "on $(uname -m), $(${pin[@]} nproc) of $(nproc --all) cores, $(date -u '+%F %H:%M UTC'), commit $(git -C "$source_dir" rev-parse --short HEAD)"

# The README's command lines: the indented lines that hold these words.
readme_line() { # words
  local line
  line=$(grep -F -- "$1" "$source_dir/README.md" | grep '^    ' | head -n 1 | sed 's/^    //')
  [[ -n $line ]] || { echo "fresh_debian.sh: the README has no line with: $1" >&2; exit 1; }
  printf '%s\n' "${line//sudo /}"
}
program_install_line=$(readme_line 'apt-get install g++')
run_line=$(readme_line '--preset release')
tests_alone_line=$(readme_line '--workflow --preset tests')
grep -q 'GoogleTest (`libgtest-dev`)' "$source_dir/README.md" ||
  { echo "fresh_debian.sh: the README no longer says what the tests alone need" >&2; exit 1; }
test_install_line=$(readme_line 'apt-get install $(cat tests/packages.txt)')
test_line=$(readme_line '--workflow --preset check')

# Each step's output is kept whole in the log; on the terminal, its time, status and
# longest silence (the longest time between two lines it printed, or before the first).
step() { # name, command run in the root
  local name=$1 command=$2 status
  echo "== $name: $command" >>"$log"
  set +e
  "${pin[@]}" unshare -m chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/varnel && $command" 2>&1 |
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
        $where' >>"$log" 2>"$root.step"
  status=${PIPESTATUS[0]}
  set -e
  echo "$name: $(cat "$root.step"), status $status"
  return "$status"
}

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

# What an install took, from apt's own lines.
apt_figures() { grep -E '^(Need to get|After this operation)' "$log" | tail -n 2 | sed 's/^/  /'; }
step program-install "$program_install_line"
apt_figures
step run "$run_line"
cmp "$root/root/varnel/varnel.d" "$source_dir/tests/data/varnel.d" && echo "  varnel.d is the known table"
step tests-alone "apt-get install libgtest-dev && $tests_alone_line"
step test-install "$test_install_line"
apt_figures
step test "$test_line"
echo "  build folders: $(du -sh "$root/root/varnel/build" | cut -f 1)"

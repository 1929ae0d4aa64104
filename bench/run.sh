#!/usr/bin/env bash
# Prints, side by side on this machine, what a run of varnel costs and what the least
# possible program costs: one that writes varnel's finished file with one write and
# cuts it, computing nothing. The packaged program, linked dynamically, is timed beside
# them, against the same floor linked dynamically with libm, which varnel's exponential
# comes from, and built with the package's hardening flags (dpkg-buildflags); the plain
# dynamic floor shows what those two cost. The table is Markdown, ready to paste into
# doc/performance.md.
# A third floor computes the table with varnel's own curves and encoder before it writes,
# and shows what the computation itself costs, linked statically beside varnel and as the
# packaged program is beside it; a fourth makes the system calls every run of varnel must
# make (the handlers, the stat of varnel.d before its open) around the floor's write, and
# shows what the machinery beyond them and the computation cost together.
# Every timed program is copied with cp into one folder first: on some kernels a file the
# linker wrote starts slower than a copy of it, and so would a floor built here beside
# programs built elsewhere.
# Usage: bench/run.sh path/to/varnel path/to/packaged/varnel path/to/computing_floor
# path/to/packaged/computing_floor [path/to/real_field_bench
# [path/to/real_field_bench_portable]] (the CMake target `bench` passes them; the
# encoder's benchmarks need Google Benchmark, the last is the encoder built with the
# portable 128-bit arithmetic). VARNEL_BENCH_RUNS sets the timed runs (300). It installs
# nothing: a missing tool stops it with the packages to install (bench/packages.txt).
# Its progress goes to standard error, the table to standard output.
set -euo pipefail

varnel=$(realpath "$1")
packaged=$(realpath "$2")
computing_floor=$(realpath "$3")
packaged_computing_floor=$(realpath "$4")
encoder_bench=${5:+$(realpath "$5")}
portable_bench=${6:+$(realpath "$6")}
runs=${VARNEL_BENCH_RUNS:-300}
stats=$(dirname "$(realpath "$0")")/stats.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A tool that fails stops the bench with one line: which tool, its status and the last
# thing it said. Its whole output stays in a log.
run_tool() { # name, command...
  local name=$1 status=0
  shift
  "$@" >"$name.log" 2>&1 || status=$?
  if ((status != 0)); then
    local said
    said=$(grep -v '^[[:space:]]*$' "$name.log" | tail -n 1 || true)
    echo "bench: $name failed with status $status: ${said:-it printed nothing}" >&2
    exit 1
  fi
}

missing=()
for tool in valgrind hyperfine strace cc python3 dpkg-buildflags; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "bench: missing ${missing[*]}: apt-get install --no-install-recommends $(tr '\n' ' ' <"$(dirname "$0")/packages.txt")" >&2
  exit 1
fi

# A line on standard error at each step, and within a step at least every 10 s.
started=$SECONDS
last_said=-10
progress() { # text, [force]
  if ((SECONDS - last_said >= 5)) || [[ -n ${2:-} ]]; then
    echo "bench: $(printf '%3d' $((SECONDS - started))) s: $1" >&2
    last_said=$SECONDS
  fi
}
# What a run took on a 2026 x86_64 core: some 8 s for the whole programs, about a minute
# for each encoder's rounds.
if [[ -n $encoder_bench ]]; then
  encoders=$([[ -n $portable_bench ]] && echo 2 || echo 1)
  echo "bench: the whole programs take some seconds, then each of the $encoders encoders about a" \
    "minute" >&2
else
  echo "bench: takes some seconds" >&2
fi

# The floor: varnel's own output, embedded, written at once and cut to length.
progress "building the floor" force
run_tool varnel "$varnel"
cp varnel.d expected.d
rm varnel.d
run_tool "packaged varnel" "$packaged"
cmp -s varnel.d expected.d || { echo "bench: the packaged program writes another file" >&2; exit 1; }
{
  echo '#include <fcntl.h>'
  echo '#include <unistd.h>'
  echo 'static const unsigned char table[] = {'
  od -An -v -tu1 expected.d | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
  echo '};'
  echo '#ifdef WITH_LIBM'
  echo '#include <math.h>'
  echo 'volatile double zero = 0.0;'
  echo '#endif'
  echo 'int main(void) {'
  echo '#ifdef WITH_LIBM'
  echo '  if (exp(zero) != 1.0) return 1; /* libm loaded and used, as varnel uses it */'
  echo '#endif'
  echo '  int fd = open("varnel.d", O_WRONLY | O_CREAT, 0666);'
  echo '  if (fd < 0 || write(fd, table, sizeof table) != (long)sizeof table) return 1;'
  echo '  if (ftruncate(fd, sizeof table) != 0) return 1;'
  echo '  return close(fd) != 0;'
  echo '}'
} >floor.c
run_tool cc cc -O2 -static -o floor floor.c
# The floor that makes the calls every run of varnel must make: the six handlers, the
# file-size signal ignored, the exit-time close registered, the stat of varnel.d, then
# the open, the write, the cut and the close. Against the floor it shows what those calls
# cost; against varnel, what the rest of the machinery and the computation cost.
{
  echo '#include <fcntl.h>'
  echo '#include <signal.h>'
  echo '#include <stdlib.h>'
  echo '#include <sys/stat.h>'
  echo '#include <unistd.h>'
  echo 'static const unsigned char table[] = {'
  od -An -v -tu1 expected.d | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
  echo '};'
  echo 'static int fd = -1;'
  echo 'static void on_signal(int number) { (void)number; }'
  echo 'static void close_at_exit(void) { if (fd >= 0) close(fd); }'
  echo 'int main(void) {'
  echo '  static const int handled[] = {SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT, SIGTERM};'
  echo '  struct sigaction action = {0};'
  echo '  action.sa_handler = on_signal;'
  echo '  for (int i = 0; i < 6; ++i) if (sigaction(handled[i], &action, 0) != 0) return 1;'
  echo '  action.sa_handler = SIG_IGN;'
  echo '  if (sigaction(SIGXFSZ, &action, 0) != 0 || atexit(close_at_exit) != 0) return 1;'
  echo '  struct stat status;'
  echo '  (void)stat("varnel.d", &status);'
  echo '  fd = open("varnel.d", O_WRONLY | O_CREAT, 0666);'
  echo '  if (fd < 0 || write(fd, table, sizeof table) != (long)sizeof table) return 1;'
  echo '  if (ftruncate(fd, sizeof table) != 0) return 1;'
  echo '  int failed = close(fd) != 0;'
  echo '  fd = -1;'
  echo '  return failed;'
  echo '}'
} >calls_floor.c
run_tool cc cc -O2 -static -o calls_floor calls_floor.c
run_tool cc cc -O2 -o dynamic_floor floor.c
# shellcheck disable=SC2046 # the flags are words
run_tool cc cc $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS) -DWITH_LIBM \
  -o hardened_floor floor.c $(dpkg-buildflags --get LDFLAGS) -lm
# Every timed program a copy made alike, in one folder: the linker's own output starts
# slower on some kernels, so a program timed where it was linked would lose to a copy.
mkdir timed
cp floor calls_floor dynamic_floor hardened_floor timed/
cp "$varnel" timed/varnel
cp "$packaged" timed/packaged
cp "$computing_floor" timed/computing_floor
cp "$packaged_computing_floor" timed/packaged_computing_floor
varnel=$work/timed/varnel
packaged=$work/timed/packaged
for floor in floor calls_floor dynamic_floor hardened_floor computing_floor packaged_computing_floor; do
  rm varnel.d
  run_tool "$floor" "timed/$floor"
  cmp -s varnel.d expected.d || { echo "bench: the $floor writes another file" >&2; exit 1; }
done

# Peak resident memory of a child and its page faults, from the kernel's own accounting.
cat >peak_rss.c <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  pid_t pid = fork();
  if (pid == 0) { execv(argv[1], argv + 1); _exit(127); }
  int status; struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0 || status != 0) return 1;
  printf("%ld %ld\n", usage.ru_maxrss, usage.ru_minflt + usage.ru_majflt);
  return 0;
}
C
run_tool cc cc -O2 -o peak_rss peak_rss.c

# With an empty environment: the C library's start-up reads every variable, some
# hundreds of instructions each, so the count would move with the caller's.
instructions() {
  run_tool valgrind env -i "$(command -v valgrind)" --tool=callgrind \
    --callgrind-out-file=callgrind.out "$1"
  local count
  count=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' valgrind.log)
  [[ -n $count ]] || { echo "bench: valgrind printed no instruction count" >&2; exit 1; }
  echo "$count"
}
progress "counting instructions (callgrind)" force
varnel_instructions=$(instructions "$varnel")
# The encoder's own count, from the same profile, where write_real_field stays a function
# of its own (a build that inlines it has no such row); a run encodes 804 values.
command -v callgrind_annotate >/dev/null || { echo "bench: missing callgrind_annotate: apt-get install --no-install-recommends valgrind" >&2; exit 1; }
encoder_instructions=$(callgrind_annotate callgrind.out 2>/dev/null |
  awk '/varnel::write_real_field/ { gsub(",", "", $1); print $1; exit }')
packaged_instructions=$(instructions "$packaged")
floor_instructions=$(instructions timed/floor)
calls_floor_instructions=$(instructions timed/calls_floor)
hardened_floor_instructions=$(instructions timed/hardened_floor)
computing_floor_instructions=$(instructions timed/computing_floor)
packaged_computing_floor_instructions=$(instructions timed/packaged_computing_floor)

median_of() { python3 "$stats" median; }
# From a column of per-round ratios: their median, spread and 95% interval, and given a
# line and its side (<= or >=), the verdict (stats.py says how).
ratio_summary() { python3 "$stats" ratio "$@"; }

# The programs on one core, in rounds that rotate which goes first: a noisy spell then
# falls on all of them, and each ratio is the median of the rounds' ratios.
# The last CPU this process may run on: taskset takes a CPU's number, which need not be
# below nproc's count where the allowed set is a part of the machine (a cpuset, taskset).
core=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")
rounds=10
commands=(-n varnel timed/varnel -n packaged timed/packaged -n floor timed/floor
  -n dynamic_floor timed/dynamic_floor -n hardened_floor timed/hardened_floor
  -n computing_floor timed/computing_floor -n calls_floor timed/calls_floor
  -n packaged_computing_floor timed/packaged_computing_floor)
for ((round = 0; round < rounds; ++round)); do
  progress "wall time, round $((round + 1)) of $rounds (hyperfine)"
  first=$((round % 8 * 3))
  order=("${commands[@]:first}" "${commands[@]:0:first}")
  # hyperfine's notes on outliers, expected on a shared machine, stay in its log.
  run_tool hyperfine "${pin[@]}" hyperfine -N --style none --warmup 5 \
    --runs $((runs / rounds)) --export-csv "round$round.csv" "${order[@]}"
done
# The rounds' medians, in ms: one line per round, varnel, packaged, floor, dynamic floor,
# hardened floor, computing floor, the floor with the calls, the packaged computing floor.
for ((round = 0; round < rounds; ++round)); do
  awk -F, '$1 == "varnel" { v = $4 } $1 == "packaged" { p = $4 } $1 == "floor" { f = $4 }
           $1 == "dynamic_floor" { d = $4 } $1 == "hardened_floor" { m = $4 }
           $1 == "computing_floor" { c = $4 } $1 == "calls_floor" { k = $4 }
           $1 == "packaged_computing_floor" { q = $4 }
           END { print v * 1000, p * 1000, f * 1000, d * 1000, m * 1000, c * 1000, k * 1000,
                       q * 1000 }' \
    "round$round.csv"
done >rounds.txt
column_median() { awk -v c="$1" '{ print $c }' rounds.txt | median_of | xargs printf "%.3f"; }
varnel_median=$(column_median 1)
packaged_median=$(column_median 2)
floor_median=$(column_median 3)
dynamic_floor_median=$(column_median 4)
hardened_floor_median=$(column_median 5)
wall_verdict=$(awk '{ print $1 / $3 }' rounds.txt | ratio_summary 1.05 "<=")
packaged_verdict=$(awk '{ print $2 / $5 }' rounds.txt | ratio_summary 1.05 "<=")
calls_floor_median=$(column_median 7)
calls_ratio=$(awk '{ print $7 / $3 }' rounds.txt | ratio_summary)
beyond_calls=$(awk '{ print $1 / $7 }' rounds.txt | ratio_summary 1.03 "<=")
hardened_ratio=$(awk '{ print $5 / $4 }' rounds.txt | ratio_summary)
computing_floor_median=$(column_median 6)
computing_ratio=$(awk '{ print $6 / $3 }' rounds.txt | ratio_summary)
beyond_computing=$(awk '{ print $1 / $6 }' rounds.txt | ratio_summary)
packaged_computing_floor_median=$(column_median 8)
packaged_beyond_computing=$(awk '{ print $2 / $8 }' rounds.txt | ratio_summary)

file_writes() {
  run_tool strace strace -y -e trace=write -o writes.trace "$1"
  grep -c 'varnel.d>' writes.trace || true
}
progress "write calls (strace) and peak memory" force
varnel_writes=$(file_writes "$varnel")
floor_writes=$(file_writes timed/floor)

peak_rss() { # program, field: 1 the peak in KiB, 2 the page faults
  run_tool peak_rss ./peak_rss "$1"
  awk -v f="$2" '{ print $f }' peak_rss.log
}
varnel_rss=$(peak_rss "$varnel" 1)
floor_rss=$(peak_rss timed/floor 1)
varnel_faults=$(peak_rss "$varnel" 2)
floor_faults=$(peak_rss timed/floor 2)
calls_floor_faults=$(peak_rss timed/calls_floor 2)
packaged_faults=$(peak_rss "$packaged" 2)
hardened_floor_faults=$(peak_rss timed/hardened_floor 2)
system_calls() { # the calls of a whole run, execve and the exit not counted
  run_tool strace strace -o calls.trace "$1"
  grep -cv '^execve\|^exit_group\|^+++' calls.trace
}
varnel_calls=$(system_calls "$varnel")
floor_calls=$(system_calls timed/floor)
calls_floor_calls=$(system_calls timed/calls_floor)
packaged_calls=$(system_calls "$packaged")
hardened_floor_calls=$(system_calls timed/hardened_floor)

# 1234567 -> 1,234,567
grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
# "met" or "not met", from an awk condition.
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "not met"; fi; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

# The C library's start-up is most of the floor's count, and it differs by release.
release=$(. /etc/os-release && echo "$PRETTY_NAME")
# sed reads the whole of ldd's output: a head that left early would fail the pipe.
libc=$(ldd --version 2>/dev/null | sed -n '1s/.* \([0-9][0-9.]*\)$/\1/p')
[[ -n $libc ]] || libc=unknown
echo "Run of $(date +%F) on $(uname -m), $release (glibc $libc, $(valgrind --version)," \
  "Linux $(uname -r)), on one core (core $core, $(nproc) allowed), $runs timed runs each:"
echo
echo "| figure | varnel | floor | target |"
echo "|---|---|---|---|"
# The whole count and the count above the plain floor are the release's as much as varnel's
# (its C library's start-up, exponential and stdio): they carry no target. The target is
# what varnel adds above the floor of the same run that computes the same table with the
# same exponential and encoder: its units, signals and messages.
echo "| instructions, whole process (callgrind, empty environment) | $(grouped "$varnel_instructions") |" \
  "$(grouped "$floor_instructions") | ($(ratio "$varnel_instructions" "$floor_instructions") × the floor's) |"
above_floor=$((varnel_instructions - floor_instructions))
echo "| instructions above the static floor of this release (varnel's less the floor's) |" \
  "$(grouped "$above_floor") | 0 | (the release's exponential and stdio are in it) |"
# Even that count is the release's in part: Debian 13's static start-up registers every
# function's unwind entry, Debian 12's does not (on 2027-01-05, 133,953 instructions for
# varnel against 127,525 for the floor that computes the table, by callgrind): its target
# is per release.
above_computing=$((varnel_instructions - computing_floor_instructions))
case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
bookworm) machinery_target=25000 ;;
trixie) machinery_target=30000 ;;
*) machinery_target= ;;
esac
if [[ -n $machinery_target ]]; then
  machinery_verdict="≤ $(grouped "$machinery_target") on this release:"
  machinery_verdict+=" $(verdict "$above_computing <= $machinery_target")"
else
  machinery_verdict="(no target for this release)"
fi
echo "| instructions above the static floor that computes the table, of this run |" \
  "$(grouped "$above_computing") | 0 | $machinery_verdict |"
if [[ -n $encoder_instructions ]]; then
  echo "| instructions of the encoder a field (write_real_field, 804 fields) |" \
    "$(awk -v n="$encoder_instructions" 'BEGIN { printf "%.1f", n / 804 }') | | ≤ 60:" \
    "$(verdict "$encoder_instructions <= 60 * 804") |"
else
  echo "| instructions of the encoder a field | inlined: no count of its own | | ≤ 60 |"
fi
echo "| instructions, the static floor that makes the calls every run makes |" \
  "$(grouped "$calls_floor_instructions") | $(grouped "$floor_instructions") | |"
echo "| instructions, the packaged program and the hardened floor with libm |" \
  "$(grouped "$packaged_instructions") | $(grouped "$hardened_floor_instructions") |" \
  "($(ratio "$packaged_instructions" "$hardened_floor_instructions") × the floor's) |"
echo "| system calls of a run (strace; execve and exit_group not counted) | $varnel_calls |" \
  "$floor_calls | ≤ 45: $(verdict "$varnel_calls <= 45") |"
echo "| system calls, the packaged program and the hardened floor with libm |" \
  "$packaged_calls | $hardened_floor_calls | ≤ 70: $(verdict "$packaged_calls <= 70") |"
echo "| page faults of a run (getrusage), static; packaged and hardened floor |" \
  "$varnel_faults; $packaged_faults | $floor_faults; $hardened_floor_faults |" \
  "≤ 4 above the floor's: $(verdict "$varnel_faults <= $floor_faults + 4 && $packaged_faults <= $hardened_floor_faults + 4") |"
echo "| system calls and page faults, the floor that makes the calls every run makes |" \
  "$calls_floor_calls; $calls_floor_faults | $floor_calls; $floor_faults | |"
echo "| median wall time (hyperfine, $rounds rotating rounds) | $varnel_median ms |" \
  "$floor_median ms | ≤ 1.05 × floor: $wall_verdict |"
echo "| median wall time, the packaged program and the floor linked dynamically with libm and the package's hardening flags |" \
  "$packaged_median ms | $hardened_floor_median ms | ≤ 1.05 × floor: $packaged_verdict |"
echo "| median wall time, the static floor that makes the calls every run makes, against the floor |" \
  "$calls_floor_median ms | $floor_median ms | $calls_ratio |"
echo "| median wall time, varnel against the static floor that makes the calls |" \
  "$varnel_median ms | $calls_floor_median ms | ≤ 1.03 × that floor: $beyond_calls |"
echo "| median wall time, the hardened floor with libm against the plain dynamic floor |" \
  "$hardened_floor_median ms | $dynamic_floor_median ms | $hardened_ratio |"
echo "| instructions, the static floor that computes the table with varnel's curves and encoder |" \
  "$(grouped "$computing_floor_instructions") | $(grouped "$floor_instructions") |" \
  "($(ratio "$computing_floor_instructions" "$floor_instructions") × the floor's) |"
echo "| median wall time, the static floor that computes the table, against the floor |" \
  "$computing_floor_median ms | $floor_median ms | $computing_ratio |"
echo "| median wall time, varnel against the static floor that computes the table |" \
  "$varnel_median ms | $computing_floor_median ms | $beyond_computing |"
echo "| instructions, the packaged program and the floor that computes the table, linked alike |" \
  "$(grouped "$packaged_instructions") | $(grouped "$packaged_computing_floor_instructions") |" \
  "($(ratio "$packaged_instructions" "$packaged_computing_floor_instructions") × the floor's) |"
echo "| median wall time, the packaged program against the floor that computes the table, linked alike |" \
  "$packaged_median ms | $packaged_computing_floor_median ms | $packaged_beyond_computing |"
echo "| write calls for varnel.d (strace) | $varnel_writes | $floor_writes |" \
  "exactly 1: $(verdict "$varnel_writes == 1") |"
echo "| peak resident memory | $varnel_rss KiB | $floor_rss KiB |" \
  "≤ 2 MiB: $(verdict "$varnel_rss <= 2048") ($(ratio "$varnel_rss" 2048) × the target) |"

if [[ -z $encoder_bench ]]; then
  echo
  if [[ -f /usr/include/benchmark/benchmark.h ]]; then
    echo "The encoder's figures need Google Benchmark, which is installed: configure the" \
      "build folder again, and it builds them."
  else
    echo "The encoder's figures need Google Benchmark: install the Debian package" \
      "libbenchmark-dev and configure again."
  fi
  exit 0
fi
# The encoder against std::to_chars, each in a process of its own on the same core. A
# round runs them twice, mirrored (encoder, to_chars, to_chars, encoder, and the other
# way round in every other round), so that a slow spell that grows or fades across the
# round falls on both alike; its ratio compares the two sums.
encoder_ns() { # binary, benchmark name: ns per value, the median of five repetitions
  run_tool "$2" "${pin[@]}" "$1" "--benchmark_filter=^$2\$" --benchmark_min_time=0.05 \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv
  # Per value, from the items-per-second column of the median.
  awk -F, '/^"[a-z_]*_median"/ { printf "%.3f\n", 1e9 / $7 }' "$2.log"
}
# Twenty rounds: the encoder's rounds scatter more than the whole program's, and a longer
# series narrows the median's interval.
encoder_rounds=20
encoder_rows() { # binary, label after "encoder"
  local set name first second a b c d
  for set in program_values random_values; do
    for ((round = 0; round < encoder_rounds; ++round)); do
      progress "encoder$2, $set, round $((round + 1)) of $encoder_rounds (Google Benchmark)"
      first=encoder_$set second=to_chars_$set
      ((round % 2)) && first=to_chars_$set second=encoder_$set
      a=$(encoder_ns "$1" "$first")
      b=$(encoder_ns "$1" "$second")
      c=$(encoder_ns "$1" "$second")
      d=$(encoder_ns "$1" "$first")
      # One line per round: the encoder's time, then to_chars's, each the mean of two.
      if ((round % 2)); then
        awk -v e="$b" -v f="$c" -v t="$a" -v u="$d" 'BEGIN { print (e + f) / 2, (t + u) / 2 }'
      else
        awk -v e="$a" -v f="$d" -v t="$b" -v u="$c" 'BEGIN { print (e + f) / 2, (t + u) / 2 }'
      fi
    done >"$set.txt"
    [[ $set == program_values ]] && name="the program's 804 values" || name="100,000 random finite floats"
    local e_median t_median
    e_median=$(awk '{ print $1 }' "$set.txt" | median_of | xargs printf "%.1f")
    t_median=$(awk '{ print $2 }' "$set.txt" | median_of | xargs printf "%.1f")
    echo "| encoder$2, $name (Google Benchmark, $encoder_rounds mirrored rounds) | $e_median ns |" \
      "\`std::to_chars\` $t_median ns | ≥ 5 × faster:" \
      "$(awk '{ print $2 / $1 }' "$set.txt" | ratio_summary 5 ">=") |"
  done
}
encoder_rows "$encoder_bench" ""
if [[ -n $portable_bench ]]; then
  encoder_rows "$portable_bench" " with portable 128-bit arithmetic"
fi

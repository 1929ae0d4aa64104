#!/usr/bin/env bash
# Prints, side by side on this machine, what a run of varnel costs and what the least
# possible program costs: one that writes varnel's finished file with one write and
# cuts it, computing nothing. The table is Markdown, ready to paste into the README.
# Usage: bench/run.sh path/to/varnel [path/to/real_field_bench
# [path/to/real_field_bench_portable]] (the CMake target `bench` passes them when Google
# Benchmark is installed; the last is the encoder built with the portable 128-bit
# arithmetic). VARNEL_BENCH_RUNS sets the timed runs (300).
set -euo pipefail

varnel=$(realpath "$1")
encoder_bench=${2:+$(realpath "$2")}
portable_bench=${3:+$(realpath "$3")}
runs=${VARNEL_BENCH_RUNS:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

missing=()
for tool in valgrind hyperfine strace cc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    packages=()
    for tool in "${missing[@]}"; do
      case $tool in cc) packages+=(gcc) ;; *) packages+=("$tool") ;; esac
    done
    # apt's progress and notices go to a log, shown only when the install fails.
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "${packages[@]}"; } >apt.log 2>&1; then
      cat apt.log >&2
      exit 1
    fi
  else
    echo "bench: missing ${missing[*]} (Debian packages valgrind hyperfine strace gcc)" >&2
    exit 1
  fi
fi

# The floor: varnel's own output, embedded, written at once and cut to length.
"$varnel"
cp varnel.d expected.d
{
  echo '#include <fcntl.h>'
  echo '#include <unistd.h>'
  echo 'static const unsigned char table[] = {'
  od -An -v -tu1 expected.d | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
  echo '};'
  echo 'int main(void) {'
  echo '  int fd = open("varnel.d", O_WRONLY | O_CREAT, 0666);'
  echo '  if (fd < 0 || write(fd, table, sizeof table) != (long)sizeof table) return 1;'
  echo '  if (ftruncate(fd, sizeof table) != 0) return 1;'
  echo '  return close(fd) != 0;'
  echo '}'
} >floor.c
cc -O2 -static -o floor floor.c
rm varnel.d && ./floor && cmp -s varnel.d expected.d || { echo "bench: the floor writes another file" >&2; exit 1; }

# Peak resident memory of a child, from the kernel's own accounting.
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
  if (wait4(pid, &status, 0, &usage) < 0) return 1;
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
C
cc -O2 -o peak_rss peak_rss.c

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$1" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
varnel_instructions=$(instructions "$varnel")
floor_instructions=$(instructions ./floor)

# Both programs on one core, in ten rounds that alternate which goes first: a noisy
# spell then falls on both, and the ratio is the median of the rounds' ratios.
core=$(($(nproc) - 1))
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")
rounds=10
for ((round = 0; round < rounds; ++round)); do
  order=(-n varnel "$varnel" -n floor ./floor)
  ((round % 2)) && order=(-n floor ./floor -n varnel "$varnel")
  # hyperfine's notes on outliers, expected on a shared machine, go to a log shown on failure.
  if ! "${pin[@]}" hyperfine -N --style none --warmup 5 --runs $((runs / rounds)) \
    --export-csv "round$round.csv" "${order[@]}" >hyperfine.log 2>&1; then
    cat hyperfine.log >&2
    exit 1
  fi
done
# The rounds' medians, in ms: one line per round, varnel then floor.
for ((round = 0; round < rounds; ++round)); do
  awk -F, '$1 == "varnel" { v = $4 } $1 == "floor" { f = $4 } END { print v * 1000, f * 1000 }' \
    "round$round.csv"
done >rounds.txt
median_of() { sort -g | awk '{ x[NR] = $1 } END { print (NR % 2) ? x[(NR + 1) / 2] : (x[NR / 2] + x[NR / 2 + 1]) / 2 }'; }
varnel_median=$(awk '{ print $1 }' rounds.txt | median_of | xargs printf "%.3f")
floor_median=$(awk '{ print $2 }' rounds.txt | median_of | xargs printf "%.3f")
wall_ratio=$(awk '{ print $1 / $2 }' rounds.txt | median_of | xargs printf "%.2f")

file_writes() {
  strace -y -e trace=write -o writes.trace "$1"
  grep -c 'varnel.d>' writes.trace || true
}
varnel_writes=$(file_writes "$varnel")
floor_writes=$(file_writes ./floor)

varnel_rss=$(./peak_rss "$varnel")
floor_rss=$(./peak_rss ./floor)

# 1234567 -> 1,234,567
grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
# "met" or "not met", from an awk condition.
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "not met"; fi; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

echo "Run of $(date +%F) on $(uname -m), $(nproc) cores, $runs timed runs pinned to core $core:"
echo
echo "| figure | varnel | floor | target |"
echo "|---|---|---|---|"
echo "| instructions, whole process (callgrind) | $(grouped "$varnel_instructions") |" \
  "$(grouped "$floor_instructions") | ≤ 150,000: $(verdict "$varnel_instructions <= 150000")" \
  "($(ratio "$varnel_instructions" 150000) × the target) |"
echo "| median wall time (hyperfine, $rounds alternating rounds) | $varnel_median ms |" \
  "$floor_median ms | ≤ 1.15 × floor: $(verdict "$wall_ratio <= 1.15") ($wall_ratio ×) |"
echo "| write calls for varnel.d (strace) | $varnel_writes | $floor_writes |" \
  "exactly 1: $(verdict "$varnel_writes == 1") |"
echo "| peak resident memory | $varnel_rss KiB | $floor_rss KiB |" \
  "≤ 2 MiB: $(verdict "$varnel_rss <= 2048") ($(ratio "$varnel_rss" 2048) × the target) |"

if [[ -z $encoder_bench ]]; then
  echo
  echo "The encoder's figures need Google Benchmark: install the Debian package" \
    "libbenchmark-dev and configure again."
  exit 0
fi
# Medians of repetitions run in random order on the same core: interleaving keeps a
# slow spell from falling on one side only. Each binary measures std::to_chars beside
# its own encoder, so every ratio comes from one run.
encoder_rows() { # binary, label after "encoder"
  "${pin[@]}" "$1" --benchmark_min_time=0.1 --benchmark_repetitions=15 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null >encoder.csv
  # Per value, from the items-per-second column of the medians.
  awk -F, -v label="$2" '
    /^"(encoder|to_chars)_.*_median"/ {
      gsub(/"/, "", $1); sub(/_median$/, "", $1); per_value[$1] = 1e9 / $7
    }
    END {
      names["program_values"] = "the program'"'"'s 804 values"
      names["random_values"] = "100,000 random finite floats"
      split("program_values random_values", sets, " ")
      for (i = 1; i <= 2; ++i) {
        e = per_value["encoder_" sets[i]]; t = per_value["to_chars_" sets[i]]
        printf "| encoder%s, %s (Google Benchmark) | %.1f ns | `std::to_chars` %.1f ns | ≥ 5 × faster: %s (%.2f ×) |\n",
               label, names[sets[i]], e, t, (t / e >= 5 ? "met" : "not met"), t / e
      }
    }' encoder.csv
}
encoder_rows "$encoder_bench" ""
if [[ -n $portable_bench ]]; then
  encoder_rows "$portable_bench" " with portable 128-bit arithmetic"
fi

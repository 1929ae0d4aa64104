#!/usr/bin/env bash
# Takes each mechanism of the program out of a scratch copy of the sources, one at a time,
# runs the quick suite (everything but lint, memcheck and the packages) and prints the
# mutations that no test noticed. It builds and runs the suite once per mutation, so it
# stays out of the test command.
#
#   tests/mutations.sh [pattern]   only the mutations whose name matches the pattern
#
# Each mutation is a name, a file under src/ and a Perl substitution applied to the whole
# file; one that no longer applies is reported as such, so the table keeps up with the code.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
pattern=${1:-.}
jobs=$(nproc)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnel-mutations-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mutations=$(cat <<'EOF'
open-cloexec	connection.cpp	s/flags \| O_CLOEXEC \| O_NOCTTY/flags | O_NOCTTY/
open-noctty	connection.cpp	s/flags \| O_CLOEXEC \| O_NOCTTY/flags | O_CLOEXEC/
read-only-open-nonblock	connection.cpp	s/O_RDONLY \| O_NONBLOCK/O_RDONLY/
fifo-look-before-open	connection.cpp	s/if \(names_a_fifo\(path\)\)/if (false)/
fifo-judged-after-open	connection.cpp	s/if \(is_fifo\(status\) && !opened.write_only\)/if (false)/
fifo-write-only	connection.cpp	s/return open_retrying\(path, O_WRONLY\);/return open_retrying(path, O_RDWR);/
output-moved-above-standard	connection.cpp	s/if \(fd > STDERR_FILENO\) \{/if (true) {/
low-descriptor-closed-after-move	connection.cpp	s/  system_calls\(\).close\(fd\);\n  return moved;/  return moved;/
moved-descriptor-cloexec	connection.cpp	s/F_DUPFD_CLOEXEC/F_DUPFD/
move-failure-names-limit	connection.cpp	s/      errno = EMFILE;  \/\/ the limit/      \/\/ the limit/
abandoned-file-removed	connection.cpp	s/    system_calls\(\).unlink\(path\);\n//
created-file-known	connection.cpp	s/\.created = fd >= 0/.created = false/
nonblock-unless-regular	connection.cpp	s/if \(!regular && system_calls\(\).fcntl\(fd, F_SETFL, O_NONBLOCK\) != 0\)/if (false)/
wait-under-caller-mask	connection.cpp	s/ppoll\(&request, 1, nullptr, wait_mask\(\)\)/ppoll(\&request, 1, nullptr, nullptr)/
wait-sleeps-without-watch	connection.cpp	s/if \(errno != EINVAL && errno != ENOMEM\) \{/if (true) {/
cut-after-whole-records	connection.cpp	s/while \(end > 0 && unit.stream->buffer\[end - 1\] != '\\n'\)/while (false)/
interrupted-write-lets-signals-in	connection.cpp	s/        let_signals_in_for_an_instant\(\);\n//
fifo-open-lets-signals-in	connection.cpp	s/  const SignalsLetIn let_in;\n//
interruptions-reset-on-progress	connection.cpp	s/      interruptions.reset\(\);\n//
empty-write-is-eio	connection.cpp	s/errno = EIO;  \/\/ no progress/\/\/ no progress/
empty-write-does-not-spin	connection.cpp	s/if \(n > 0\) \{/if (n >= 0) {/
flush-waits-on-eagain	connection.cpp	s/errno == EAGAIN && may_wait && wait_for_room/errno == EAGAIN \&\& false \&\& wait_for_room/
write-error-sticky	connection.cpp	s/if \(unit.cuts_at_close && !unit.failed\) \{/if (unit.cuts_at_close) {/
flush-resumes-where-it-stopped	connection.cpp	s/unit.stream->buffer.data\(\) \+ unit.flushed,/unit.stream->buffer.data(),/
cut-only-regular	connection.cpp	s/if \(!unit.cuts_at_close \|\| !unit.regular\) \{/if (!unit.cuts_at_close) {/
cut-only-written	connection.cpp	s/if \(!unit.cuts_at_close \|\| !unit.regular\) \{/if (!unit.regular) {/
close-interrupted-is-closed	connection.cpp	s/close\(unit.fd\) == 0 \|\| errno == EINTR;/close(unit.fd) == 0;/
failed-cut-reported	connection.cpp	s/all_cut = cut_after_whole_records\(unit\) && all_cut;/cut_after_whole_records(unit);/
interruptions-bounded	retry.cpp	s/return \+\+tries_ < kMaxInterruptedTries;/++tries_;\n    return true;/
interruptions-bound-not-too-small	retry.h	s/kMaxInterruptedTries = 100;/kMaxInterruptedTries = 40;/
stop-restarts-the-count	retry.cpp	s/    tries_ = 0;\n  \}\n  return/  }\n  return/
terminal-stop-seen	signals.cpp	s/  terminal_stop_seen = 1;\n//
handlers-block-ttou	signals.cpp	s/  sigaddset\(&action.sa_mask, SIGTTOU\);\n//
interrupt-and-quit-keep-ignore	signals.cpp	s/install\(handled.number, action, handled.keeps_ignore\)/install(handled.number, action, false)/
abort-overrides-ignore	signals.cpp	s/\{SIGABRT, "IOT Trap\\n", false, false\}/{SIGABRT, "IOT Trap\\n", false, true}/
ignore-put-back	signals.cpp	s/    system_calls\(\).sigaction\(number, &previous, nullptr\);\n//
terminal-stop-handled	signals.cpp	s/  install\(SIGTTOU, stop, true\);\n//
terminal-stop-stops	signals.cpp	s/  deliver_by_default_action\(number\);  \/\/ stopped here until continued\n//
file-size-limit-ignored	signals.cpp	s/  system_calls\(\).sigaction\(SIGXFSZ, &ignore, nullptr\);\n//
handler-file-first	signals.cpp	s/(void on_ending_signal\(int number\) \{\n)  close_all_units_quietly\(\);\n/$1/; s/(      write_to_standard_error\(handled.message\);\n)/$1      close_all_units_quietly();\n/
failure-blocks-ttou	diagnostics.cpp	s/  change_mask\(SIG_BLOCK, &stops, nullptr\);\n//
default-end-raises	signals.cpp	s/  static_cast<void>\(system_calls\(\).raise\(number\)\);.*\n//
default-end-unblocks	signals.cpp	s/  change_mask\(SIG_UNBLOCK, &only, nullptr\);\n//
ending-signals-blocked	signals.cpp	s/  block_ending_signals\(\);\n//
handlers-block-ending	signals.cpp	s/  action.sa_mask = ending_signals\(\);\n/  sigemptyset(\&action.sa_mask);\n/
quiet-let-in	signals.cpp	s/  let_signals_in_for_an_instant\(&quiet_only\);\n//
quiet-let-in-holds-handled	signals.cpp	s/    sigaddset\(&quiet_only, handled.number\);\n//
default-end-fallback	signals.cpp	s/    posix_system_calls\(\).sigaction\(number, &action, nullptr\);\n//
ending-set-has-reserved	signal_mask.cpp	s/  std::memset\(&set, 0xff, kKernelSignalSetBytes\);\n//
ending-set-leaves-ttou	signal_mask.cpp	s/SIGTTIN, SIGTTOU, SIGURG/SIGTTIN, SIGURG/
wait-mask-is-callers	signal_mask.cpp	s/ending_blocked \? &caller_mask : nullptr/nullptr/
let-in-put-back	signal_mask.cpp	s/    change_mask\(SIG_SETMASK, &saved_, nullptr\);\n//
end-lets-signals-in	startup.cpp	s/  static_cast<void>\(std::atexit\(let_ending_signals_in\)\);\n//
message-late-still-written	standard_error.cpp	s/    const bool late = left <= 0;\n/    const bool late = left <= 0;\n    if (late) {\n      return;\n    }\n/
message-holds-sigpipe	standard_error.cpp	s/sigset_t held = signal_alone\(SIGPIPE\);/sigset_t held = signal_alone(SIGTTOU);/
message-holds-ttou	standard_error.cpp	s/  sigaddset\(&held, SIGTTOU\);\n//
message-timer-armed	standard_error.cpp	s/armed_ = system_calls\(\).timer_settime\(bound_timer, 0, &period, nullptr\) == 0;/armed_ = false;/
message-interval-timer-armed	standard_error.cpp	s/armed_ = system_calls\(\).setitimer\(ITIMER_REAL, &period, &saved_interval_\) == 0;/armed_ = false;/
message-interval-timer-undone	standard_error.cpp	s/      system_calls\(\).setitimer\(ITIMER_REAL, &saved_interval_, nullptr\);\n//
message-timer-interrupts	standard_error.cpp	s/sigemptyset\(&tick.sa_mask\);/sigemptyset(\&tick.sa_mask);\n    tick.sa_flags = SA_RESTART;/
message-timer-unblocked	standard_error.cpp	s/    change_mask\(SIG_UNBLOCK, &alarm, &saved_mask_\);\n//
message-timer-undone	standard_error.cpp	s/    change_mask\(SIG_SETMASK, &saved_mask_, nullptr\);\n    system_calls\(\).sigaction\(SIGALRM, &saved_action_, nullptr\);\n//
message-bounded	standard_error.cpp	s/if \(start < 0 \|\| now < 0 \|\| left <= 0\) \{/if (start < 0 || now < 0) {/
message-stops-at-error-or-hangup	standard_error.cpp	s/if \(ready == 0 \|\| \(ready > 0 && \(request.revents & POLLOUT\) == 0\)\) \{/if (ready == 0) {/
message-empty-write-ends	standard_error.cpp	s/    if \(n <= 0\) \{\n      return;/    if (n < 0) {\n      return;/
message-poll-waits-what-is-left	standard_error.cpp	s/poll\(&request, 1, static_cast<int>\(left\)\)/poll(\&request, 1, -1)/
message-bound-its-own-length	standard_error.cpp	s/start \+ kMessageWaitLimit - now/start + 2 * kMessageWaitLimit - now/
message-nonblocking-retried	standard_error.cpp	s/errno == EINTR \|\| errno == EAGAIN/errno == EINTR/
message-written-in-pieces	standard_error.cpp	s/done \+= static_cast<std::size_t>\(n\);/done = text.size();/
message-pieces-fit-the-room	standard_error.cpp	s/bound.armed\(\) \|\| rest < kPipeAtomicWrite \? rest : kPipeAtomicWrite/rest/
message-not-to-closed-stream	standard_error.cpp	s/if \(standard_error_open == 0 \|\| text.empty\(\)\)/if (text.empty())/
record-room-checked	output_file.cpp	s/if \(unit.pending \+ longest > unit.stream->buffer.size\(\)\) \{/if (false) {/
format-cache-compares	format.h	s/return valid_ && format == std::string_view\(text_.data\(\), length_\);/return valid_;/
format-cache-length	format.h	s/format == std::string_view\(text_.data\(\), length_\)/format.substr(0, length_) == std::string_view(text_.data(), length_)/
format-cache-bound	format.cpp	s/valid_ = format.size\(\) <= text_.size\(\);/valid_ = true;/
format-used-up-new-record	output_file.cpp	s/if \(record.fields_left == 0\) \{/if (false) {/
read-only-refused	output_file.cpp	s/  if \(!unit.writable\) \{\n    fatal\("write start", "can't write file"\);\n  \}\n//; s/ \|\|\n      !unit_at\(request.unit\).writable//
failure-file-first	diagnostics.cpp	s/  const bool all_cut = close_all_units_quietly\(\);\n  compose\(step, reason, !all_cut\);.*\n/  compose(step, reason, false);\n  write_to_standard_error(message.view());\n  close_all_units_quietly();\n/
failure-lets-quiet-signals-in	diagnostics.cpp	s/  let_quiet_signals_in\(\);\n//
failure-reports-failed-cut	diagnostics.cpp	s/compose\(step, reason, !all_cut\)/compose(step, reason, false)/
stream-given-back	unit_table.cpp	s/  stream_in_use\[static_cast<std::size_t>\(unit.stream - streams.data\(\)\)\] = false;\n//
curve-b-rounds-its-bell-value	curves.cpp	s/static_cast<float>\(widen\(z\) \* widen\(kScaleB\)\)/static_cast<float>(std::exp(-(distance * distance)) * widen(kScaleB) + 0 * z)/
standard-error-checked-at-start	startup.cpp	s/  check_standard_error\(\);  \/\/ before any handler could want it\n//
exit-time-close	startup.cpp	s/  static_cast<void>\(std::atexit\(f_exit\)\);\n//
rounding-to-nearest	startup.cpp	s/  std::fesetround\(FE_TONEAREST\);\n//
floating-point-non-stop	startup.cpp	s/  std::feholdexcept\(&saved\);.*\n//
EOF
)

echo "copying the sources to $scratch"
mkdir -p "$scratch/tree"
(cd "$source_dir" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$scratch/tree" -xf -
echo "configuring and building the quick suite once"
cmake -S "$scratch/tree" -B "$scratch/build" -DVARNEL_TESTS=ON -DVARNEL_LTO=OFF \
      -DCMAKE_BUILD_TYPE=Release > "$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" -j "$jobs" > "$scratch/build.log" 2>&1 ||
  { tail -40 "$scratch/build.log"; exit 1; }

survivors=()
not_applied=()
total=0
while IFS=$'\t' read -r name file substitution; do
  [[ -z $name || ! $name =~ $pattern ]] && continue
  total=$((total + 1))
  target="$scratch/tree/src/$file"
  cp "$target" "$scratch/original"
  perl -0pi -e "$substitution" "$target"
  if cmp -s "$target" "$scratch/original"; then
    not_applied+=("$name")
    echo "$name: does not apply"
    continue
  fi
  if ! cmake --build "$scratch/build" -j "$jobs" > "$scratch/build.log" 2>&1; then
    echo "$name: does not build (counted as killed)"
  elif ctest --test-dir "$scratch/build" -j "$jobs" -LE 'lint|memcheck|package' \
             --timeout 120 --stop-on-failure > "$scratch/test.log" 2>&1; then
    survivors+=("$name")
    echo "$name: SURVIVED"
  else
    echo "$name: killed by $(sed -n 's/^.*[0-9]\+ - \([^ ]*\) (\(Failed\|Timeout\|Subprocess aborted\|Not Run\)).*$/\1/p' "$scratch/test.log" | head -1)"
  fi
  cp "$scratch/original" "$target"
done <<< "$mutations"

cmake --build "$scratch/build" -j "$jobs" > /dev/null 2>&1 || true
echo
echo "$total mutations, ${#survivors[@]} survived, ${#not_applied[@]} did not apply"
for name in "${survivors[@]}"; do
  echo "  survived: $name"
done
for name in "${not_applied[@]}"; do
  echo "  does not apply: $name"
done
((${#not_applied[@]} == 0))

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
spare-descriptor-before-create	connection.cpp	s/  if \(spare.failed\(\)\) \{\n    return -1;\n  \}\n//
spare-descriptor-given-up	connection.cpp	s/  spare.give_up\(\);\n  const int moved/  const int moved/
message-reopened-unless-regular	standard_error.cpp	s/const int own = regular \? -1/const int own = regular || !S_ISFIFO(status.st_mode) ? -1/
stop-closes-before-let-in	output_file.cpp	s/  f_exit\(\);  \/\/ the file first, the words after/  end_by_any_signal_that_came();\n  f_exit();/
ending-set-keeps-out-faults	signals.cpp	s/SIGKILL, SIGSTOP, SIGSEGV, /SIGKILL, SIGSTOP, /
ending-set-holds-usr2	signals.cpp	s/SIGWINCH, SIGXFSZ\}\)/SIGWINCH, SIGXFSZ, SIGUSR2})/
record-room-has-line-feed	output_file.cpp	s/ \* kRealFieldWidth \+ 1;/ * kRealFieldWidth;/
open-form-checked	output_file.cpp	s/      !absent_or_equal\(request.form, "formatted"\) \|\| //
write-start-unit-checked	output_file.cpp	s/  if \(!valid_unit\(request.unit\)\) \{\n    fatal\("write start", "illegal unit number"\);\n  \}\n//
close-unit-checked	output_file.cpp	s/  if \(!valid_unit\(request.unit\)\) \{\n    fatal\("close", "illegal unit number"\);\n  \}\n//
item-length-checked	output_file.cpp	s/length != static_cast<int>\(sizeof\(float\)\)/length > static_cast<int>(sizeof(float))/
jump-armed-before-look	signals.cpp	s/  jump_armed = 1;  \/\/ before the look/  jump_armed = 0;  \/\/ before the look/
raised-here-ends-from-handler	signals.cpp	s/  if \(raised_where_the_run_stands\(number, info\)\) \{/  if (false) {/
own-sigabrt-during-end-goes-on	signals.cpp	s/        return;  \/\/ the end's own abort/        abort_without_handler();  \/\/ the end's own abort/
handler-end-follows-file-offset	connection.cpp	s/  if \(reached > recorded\) \{/  if (false) {/
stop-at-wait-is-no-try	connection.cpp	s/return stop_if_asked\(\) \? Wait::kNoTry : Wait::kLookAgain;/return Wait::kLookAgain;/
end-ignores-own-sigpipe	signals.cpp	s/    ignore\(SIGPIPE\);\n//
reader-gone-after-signal-ends-by-it	signals.cpp	s/error_number == EINTR \|\| error_number == EPIPE/error_number == EINTR/
nonblock-unless-regular	connection.cpp	s/if \(!regular && system_calls\(\).fcntl\(fd, F_SETFL, O_NONBLOCK\) != 0\)/if (false)/
wait-under-phases-mask	connection.cpp	s/ppoll\(&request, 1, nullptr, mask\)/ppoll(\&request, 1, nullptr, nullptr)/
wait-sleeps-without-watch	connection.cpp	s/if \(errno != EINVAL && errno != ENOMEM\) \{/if (true) {/
cut-after-whole-records	unit_table.h	s/while \(end > 0 && buffer_\[end - 1\] != '\\n'\)/while (false)/
interruptions-reset-on-progress	connection.cpp	s/      interruptions.reset\(\);\n//
empty-write-is-eio	connection.cpp	s/errno = EIO;  \/\/ no progress/\/\/ no progress/
empty-write-does-not-spin	connection.cpp	s/if \(n > 0\) \{\n      interruptions.reset\(\);/if (n >= 0) {\n      interruptions.reset();/
write-error-sticky	connection.cpp	s/if \(unit.has_output && !unit.failed\) \{/if (unit.has_output) {/
flush-resumes-where-it-stopped	unit_table.h	s/return buffer_ \+ flushed_; \}/return buffer_; }/
close-interrupted-is-closed	connection.cpp	s/return interruptibly\(close_it\) == 0 \|\| errno == EINTR;/return interruptibly\(close_it\) == 0;/
abort-overrides-ignore	signals.cpp	s/\{SIGABRT, "IOT Trap\\n", false, false\}/{SIGABRT, "IOT Trap\\n", false, true}/
ignore-put-back	signals.cpp	s/    system_calls\(\).sigaction\(number, &previous, nullptr\);\n//
terminal-stop-handled	signals.cpp	s/  install\(SIGTTOU, action, true\);\n//
file-size-limit-ignored	signals.cpp	s/  ignore\(SIGXFSZ\);[^\n]*\n//
end-blocks-ttou	signals.cpp	s/mask\(Phase::kEnding\) = combined\(mask\(Phase::kWriting\), set_of\(\{SIGTTOU\}\), true\);/mask(Phase::kEnding) = mask(Phase::kWriting);/
ending-set-has-reserved	signals.cpp	s/  std::memset\(&set, 0xff, kKernelSignalSetBytes\);[^\n]*\n//
ending-set-leaves-ttou	signals.cpp	s/SIGTTIN, SIGTTOU, SIGURG/SIGTTIN, SIGURG/
wait-mask-is-phases	connection.cpp	s/const sigset_t\* const mask = mask_of\(waiting_phase\(unit\)\);/const sigset_t* const mask = nullptr;/
message-late-still-written	standard_error.cpp	s/    const bool late = left <= 0;\n/    const bool late = left <= 0;\n    if (late) {\n      return;\n    }\n/
message-holds-sigpipe	signals.cpp	s/mask\(Phase::kSpeaking\) = combined\(caller_mask, set_of\(\{SIGPIPE, SIGTTOU\}\), true\);/mask(Phase::kSpeaking) = combined(caller_mask, set_of({SIGTTOU}), true);/
message-holds-ttou	signals.cpp	s/mask\(Phase::kSpeaking\) = combined\(caller_mask, set_of\(\{SIGPIPE, SIGTTOU\}\), true\);/mask(Phase::kSpeaking) = combined(caller_mask, set_of({SIGPIPE}), true);/
message-empty-write-ends	standard_error.cpp	s/    if \(n <= 0\) \{\n      return;/    if (n < 0) {\n      return;/
message-poll-waits-what-is-left	standard_error.cpp	s/late \? 0 : static_cast<int>\(left\)/late ? 0 : -1/
message-bound-its-own-length	standard_error.cpp	s/start \+ kMessageWaitLimit - now/start + 2 * kMessageWaitLimit - now/
message-nonblocking-retried	standard_error.cpp	s/\(errno == EINTR \|\| errno == EAGAIN\) && !late/errno == EINTR \&\& !late/
message-written-in-pieces	standard_error.cpp	s/done \+= static_cast<std::size_t>\(n\);/done = text.size();/
record-room-checked	output_file.cpp	s/if \(record.room_needed > unit.records.room\(\)\) \[\[unlikely\]\] \{/if (false) {/
format-cache-compares	format.h	s/        if \(word_at\(format.data\(\) \+ at\) != word_at\(text_.data\(\) \+ at\)\) \{\n          return false;\n        \}\n//
format-cache-tail-compared	format.h	s/      if \(format\[at\] != text_\[at\]\) \{\n        return false;\n      \}\n//
format-cache-length	format.h	s/if \(size != length_\) \{/if (size < length_) {/
format-cache-bound	format.cpp	s/if \(format.size\(\) > text_.size\(\)\) \{/if (false) {/
format-cache-last-word	format.h	s/      return word_at\(format.data\(\) \+ last\) == word_at\(text_.data\(\) \+ last\);/      return last < size;/
ready-unit-forgotten	output_file.cpp	s/void enter_statement\(int unit\) \{\n  ready_unit = -1;/void enter_statement(int unit) {/
diagnostics-name-cached-format	output_file.cpp	s/  io_state.format = parsed_format.text\(\);\n//
short-item-way-needs-a-field	output_file.cpp	s/ &&\n      record.fields_left > 0\) \[\[likely\]\]/\) [[likely]]/
fast-field-exact-tie	real_field.cpp	s/power.exact \? 1U : /power.exact ? 0U : /
fast-field-carry-goes-general	real_field.cpp	s/ \|\| digits == kSevenDigitFloor\) \[\[unlikely\]\]/\) [[unlikely]]/
fast-field-special-exponents	real_field.cpp	s/if \(biased_exponent - 1 >= 0xFE\)/if (false)/
units-in-number-order	unit_table.cpp	s/numbers\[at - 1\] > stream_holder\[slot\]/false/
format-used-up-new-record	output_file.cpp	s/if \(record.fields_left == 0\) \{/if (false) {/
read-only-refused	output_file.cpp	s/  if \(!unit.writable\) \{\n    fatal\("write start", "can't write file"\);\n  \}\n//
failure-file-first	signals.cpp	s/  enter_phase\(Phase::kEnding\);\n  const bool all_cut/  write_to_standard_error(compose != nullptr ? compose(true) : recorded(number)->words);\n  enter_phase(Phase::kEnding);\n  const bool all_cut/
failure-reports-failed-cut	diagnostics.cpp	s/compose\(failed_step, failure_reason, !all_cut\)/compose\(failed_step, failure_reason, false\)/
stream-given-back	unit_table.cpp	s/  stream_in_use\[static_cast<std::size_t>\(unit.stream - streams.data\(\)\)\] = false;\n//
curve-b-rounds-its-bell-value	curves.cpp	s/static_cast<float>\(widen\(z\) \* widen\(kScaleB\)\)/static_cast<float>(std::exp(-(distance * distance)) * widen(kScaleB) + 0 * z)/
standard-error-checked-at-start	startup.cpp	s/  check_standard_error\(\);  \/\/ before anything could want to report\n//
exit-time-close	startup.cpp	s/  static_cast<void>\(std::atexit\(f_exit\)\);\n//
rounding-to-nearest	startup.cpp	s/  std::fesetround\(FE_TONEAREST\);\n//
floating-point-non-stop	startup.cpp	s/  std::feholdexcept\(&saved\);.*\n//
connect-lets-signals-in	connection.cpp	s/  const OpeningPhase opening\(unit\);\n//
opens-start-again-on-appearance	connection.cpp	s/if \(fd >= 0 && absent && appearances.another_try\(\)\)/if (false)/
flush-waits-on-eagain	connection.cpp	s/    if \(no_room\) \{\n      \/\/ A look/    if (false) {\n      \/\/ A look/
flush-stops-at-signal	connection.cpp	s/    if \(ending_signal_taken\(\) != 0\) \{\n      return end_flush_by_signal\(unit, tried\);\n    \}\n//
interrupted-regular-file-gets-no-more	connection.cpp	s/unit.failed = unit.failed \|\| \(write_interrupted && unit.regular\);/unit.failed = unit.failed;/
interrupted-pipe-still-takes-at-once	connection.cpp	s/unit.failed = unit.failed \|\| \(write_interrupted && unit.regular\);/unit.failed = unit.failed || write_interrupted;/
wait-interruption-is-a-try	connection.cpp	s/return stop_if_asked\(\) \? Wait::kNoTry : Wait::kLookAgain;/return Wait::kNoTry;/
pause-is-no-try	connection.cpp	s/if \(wait == Wait::kNoTry \|\| /if \(\(wait == Wait::kNoTry \&\& interruptions.another_try\(\)\) || /
opens-restart-bounded	connection.cpp	s/fd >= 0 && absent && appearances.another_try\(\)/fd >= 0 \&\& absent/
restart-gives-descriptor-back	connection.cpp	s/      system_calls\(\).close\(fd\);\n      continue;/      continue;/
cut-only-regular	connection.cpp	s/return unit.has_output && unit.regular; \}/return unit.has_output; }/
cut-only-written	connection.cpp	s/return unit.has_output && unit.regular; \}/return unit.regular; }/
failed-cut-reported	connection.cpp	s/all_cut = \(!has_length_to_cut\(unit\) \|\| cut\(unit\) == 0\) && all_cut;/static_cast<void>(!has_length_to_cut(unit) || cut(unit) == 0);/
tries-bounded	retry.cpp	s/return \+\+tries_ < kMaxTriesWithoutProgress;/++tries_;\n  return true;/
tries-bound-not-too-small	retry.h	s/kMaxTriesWithoutProgress = 100;/kMaxTriesWithoutProgress = 40;/
interruptible-call-looks-first	signals.cpp	s/  if \(taken_signal != 0\) \{\n    jump_armed = 0;\n    errno = EINTR;\n    return -1;\n  \}\n//
stop-restarts-the-count	retry.cpp	s/  if \(stop_if_asked\(\)\) \{\n    tries_ = 0;\n  \}/  stop_if_asked();/
stop-asked-recorded	signals.cpp	s/\{ stop_asked = 1; \}/{}/
stop-made	signals.cpp	s/const bool stopped = deliver_by_default_action\(SIGTTOU\);/const bool stopped = true;/
terminal-stop-keeps-ignore	signals.cpp	s/install\(SIGTTOU, action, true\)/install(SIGTTOU, action, false)/
interrupt-and-quit-keep-ignore	signals.cpp	s/install\(entry.number, action, entry.keeps_ignore\)/install(entry.number, action, false)/
first-signal-taken	signals.cpp	s/  if \(taken_signal == 0\) \{\n    taken_signal = number;/  taken_signal = number;\n  if (true) {/
end-lets-quiet-in-before-words	signals.cpp	s/  enter_phase\(Phase::kFilesWhole\);\n  const RecordedSignal\* signal/  const RecordedSignal* signal/
default-end-raises	signals.cpp	s/ &&\n\s+system_calls\(\).raise\(number\) == 0;/;/
phases-started-at-install	signals.cpp	s/  start_phases\(\);\n//
quiet-held-while-written	signals.cpp	s/mask\(Phase::kWriting\) = combined\(caller_mask, quiet, true\);/mask(Phase::kWriting) = caller_mask;/
waiting-lets-recorded-in	signals.cpp	s/      return caller_mask;\n    case Phase::kStarting:/      return holding_masks[1];\n    case Phase::kStarting:/
caller-blocked-stay-blocked	signals.cpp	s/mask\(Phase::kWriting\) = combined\(caller_mask, quiet, true\);/mask(Phase::kWriting) = quiet;/
signal-checked-after-open	output_file.cpp	s/  io_state.open_name = \{\};\n  end_run_if_signal_taken\(\);/  io_state.open_name = {};/
failure-not-taken-for-signal	signals.cpp	s/  if \(error_number == EINTR \|\| error_number == EPIPE\) \{/  {/
quiet-let-in-after-last-cut	output_file.cpp	s/    enter_phase\(Phase::kFilesWhole\);\n//
end-takes-ending-signals	startup.cpp	s/  static_cast<void>\(std::atexit\(end_by_any_signal_that_came\)\);\n//
stop-takes-ending-signals	signals.cpp	s/  end_by_any_signal_that_came\(\);\n  if \(!code.empty\(\)\)/  if \(!code.empty\(\)\)/
message-pieces-fit-the-room	standard_error.cpp	s/whole_writes \|\| rest < kPipeAtomicWrite \? rest : kPipeAtomicWrite/rest/
message-not-to-closed-stream	standard_error.cpp	s/if \(!standard_error_open \|\| text.empty\(\)\)/if (text.empty())/
only-ebadf-is-closed	standard_error.cpp	s/ \|\| errno != EBADF;/;/
message-pipe-of-its-own	standard_error.cpp	s/write_within_bound\(own >= 0 \? own : STDERR_FILENO,/write_within_bound(STDERR_FILENO,/
open-phase-beside-output	connection.cpp	s/return other_unit_has_output\(&unit\) \? Phase::kWriting : Phase::kWaiting;/return other_unit_has_output(\&unit) ? Phase::kWaiting : Phase::kWaiting;/
phase-mask-whole	signals.cpp	s/sigprocmask\(SIG_SETMASK, &wanted, nullptr\) == 0\) \{/sigprocmask(SIG_BLOCK, \&wanted, nullptr) == 0) {/
phase-mask-one-way-each	signals.cpp	s/sigprocmask\(SIG_SETMASK, &wanted, nullptr\) == 0\) \{/sigprocmask(SIG_SETMASK, \&wanted, nullptr) == 0 || true) {/
phase-keeps-errno	signals.cpp	s/kUnknownPhase;\n  \}\n  errno = error_number;/kUnknownPhase;\n  }/
sigqueue-not-trusted	signals.cpp	s/return sent_by_kill && info->si_pid == getpid\(\);/return info->si_pid == getpid();/
pipe-write-not-repeated	connection.cpp	s/    unit.failed = true;\n    return;\n  \}\n  const off_t reached/    return;\n  }\n  const off_t reached/
counting-write-reset	connection.cpp	s/  counting_write = -1;\n  return n;/  return n;/
handler-takes-over-unspoken-end	signals.cpp	s/if \(end_stage >= kSpeaking\) \{/if (end_stage != kNotEnding) {/
spare-look-system-wide	connection.cpp	s/failed_ = errno == EMFILE \|\| errno == ENFILE;/failed_ = errno == EMFILE;/
breakpoint-waits-for-flow	signals.cpp	s/return info->si_code != SI_KERNEL;/return true;/
stop-runs-exit-routines	signals.cpp	s/  std::exit\(0\);/  _exit(0);/
words-go-on-after-interruption	standard_error.cpp	s/    if \(ready < 0 && errno == EINTR\) \{\n      continue;/    if (ready < 0 \&\& errno == EINTR) {\n      return;/
end-holds-quiet	signals.cpp	s/mask\(Phase::kEnding\) = combined\(mask\(Phase::kWriting\), set_of\(\{SIGTTOU\}\), true\);/mask(Phase::kEnding) = combined(caller_mask, set_of({SIGTTOU}), true);/
sender-pid-checked	signals.cpp	s/return sent_by_kill && info->si_pid == getpid\(\);/return sent_by_kill;/
no-sender-never-own	signals.cpp	s/return sent_by_kill && info->si_pid == getpid\(\);/return sent_by_kill \&\& (info->si_pid == getpid() || info->si_pid == 0);/
end-disarms-jump	signals.cpp	s/  jump_armed = 0;\n  const bool from_a_handler/  const bool from_a_handler/
abort-unblocked	signals.cpp	s/  system_calls\(\).sigprocmask\(SIG_UNBLOCK, &abort_alone, nullptr\);/  static_cast<void>(abort_alone);/
namespace-init-ends-by-status	signals.cpp	s/    _exit\(128 \+ SIGABRT\);/    std::abort();/
landing-mask-unknown	signals.cpp	s/    phase_in_force = kUnknownPhase;\n    errno = EINTR;/    errno = EINTR;/
trap-aborts	signals.cpp	s/\{SIGTRAP, "Trace trap\\n", false, false\}/{SIGTRAP, "Trace trap\\n", true, false}/
close-releases-unit	connection.cpp	s/bool close_unit\(Unit& unit\) \{\n  release\(unit\);/bool close_unit(Unit\& unit) {/
exit-close-every-stream	unit_table.h	s/for \(std::size_t i = 0; i < count; \+\+i\)/for (std::size_t i = 0; i + 1 < count; ++i)/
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

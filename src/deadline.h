// The bound on a run that has taken a signal with words: a wait that only a fatal signal
// ends (a permission listener that never answers, a frozen file system) must not hold it
// for ever once the signal has come.
#pragma once

namespace varnel {

// How long the run may go on, from the signal or from the end's last step, before SIGKILL
// ends it: the end itself takes far less, its words at most 200 ms.
inline constexpr long kDeadlineMilliseconds = 1000;

// Starts the deadline, once a run: a timer that sends SIGKILL when it runs out. Where no
// timer can be made (RLIMIT_SIGPENDING refuses its queued signal), there is none. Safe in a
// signal handler.
void start_deadline();

// Puts a started deadline back to its whole length, for an end that made progress. Safe
// in a signal handler.
void put_deadline_back();

// Stops a started deadline, for the process's last step: what runs the process (a
// debugger, valgrind) may still have work to do after it. Safe in a signal handler.
void stop_deadline();

}  // namespace varnel

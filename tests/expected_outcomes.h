// What a run must leave: the known-good table, the ends of the signals, the exact
// diagnostic of a failure.
#pragma once

#include "child_process.h"

#include <csignal>
#include <cstddef>
#include <string>

namespace varnel::testing {

inline constexpr int kLineLength = 31;
inline constexpr int kLineCount = 402;

// The program's complete, known-good table, and the lines [first, first + count) of it
// (numbered from 1).
const std::string& expected_table();
std::string expected_lines(int first, int count);

// The room of the pipe behind `fd`; where the kernel's smallest pipe holds the whole
// table, no run waits for its reader, and a test of that wait skips with the reason.
std::size_t pipe_room(int fd);
bool table_fits_the_pipe(int fd);
inline constexpr const char* kTableFitsThePipe = "the kernel's smallest pipe holds the whole table";

// An older varnel.d, 20000 bytes of 'x', longer than the table: a run that does not cut
// the file at its end leaves its tail.
const std::string& longer_old_file();

// Writes curve A's first `count` records to unit 8 as the program does, which then holds
// expected_lines(1, count).
void write_curve_a_records(int count);

// How a signal ends the run: the six with a message exit with status 1 or end by SIGABRT;
// every other signal that ends a process ends it silently, by itself.
struct EndingSignal {
  int number;
  const char* message;       // on standard error, with its line feed; empty for the silent ones
  bool exits_with_status_1;  // otherwise the process ends by `end_signal`
  int end_signal;
};

inline constexpr EndingSignal kFloatingPointSignal{SIGFPE, "Floating Exception\n", false, SIGABRT};
inline constexpr EndingSignal kAbortSignal{SIGABRT, "IOT Trap\n", false, SIGABRT};
inline constexpr EndingSignal kTrapSignal{SIGTRAP, "Trace trap\n", false, SIGABRT};
inline constexpr EndingSignal kQuitSignal{SIGQUIT, "Quit signal\n", false, SIGABRT};
inline constexpr EndingSignal kInterruptSignal{SIGINT, "Interrupt\n", true, 0};
inline constexpr EndingSignal kTerminateSignal{SIGTERM, "Killed\n", true, 0};
inline constexpr EndingSignal kHangUpSignal{SIGHUP, "", false, SIGHUP};
inline constexpr EndingSignal kAlarmSignal{SIGALRM, "", false, SIGALRM};
inline constexpr EndingSignal kUserSignal{SIGUSR1, "", false, SIGUSR1};
inline constexpr EndingSignal kSecondUserSignal{SIGUSR2, "", false, SIGUSR2};
inline constexpr EndingSignal kPowerSignal{SIGPWR, "", false, SIGPWR};
// The two signals the C library keeps for itself: its sigaction and raise refuse them,
// but their default action ends a process.
inline constexpr EndingSignal kFirstReservedSignal{32, "", false, 32};
inline constexpr EndingSignal kSecondReservedSignal{33, "", false, 33};

// Expects `result` to be the end that `ending` promises: status 1 or death by its signal.
void expect_ended_by(const ChildResult& result, const EndingSignal& ending,
                     const std::string& context);

// The unit a diagnostic's state lines name, its file and the last format; each defaults to
// the program's own.
struct ApparentState {
  int unit = 8;
  std::string name = "varnel.d";
  std::string format = "(2G15.6)";
};

// The exact diagnostic of a fatal I/O failure: the reason line, the state lines of
// `state`, the last format when inside a write statement, and the "lately" line.
std::string diagnostic(const std::string& reason_line, bool inside_write, bool sequential,
                       const ApparentState& state = {});

}  // namespace varnel::testing

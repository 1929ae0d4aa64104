// The end of a run after an I/O failure, all of it: the units secured, the diagnostic of
// what the run was doing, then the abort.
#pragma once

#include <string_view>

namespace varnel {

// What a diagnostic reports about the I/O statement under way; the statements keep it
// current as they start.
struct IoState {
  int unit = 0;
  std::string_view open_name;  // the file named by an open not yet carried out
  bool sequential = false;
  bool formatted = false;
  bool inside_write = false;
  std::string_view format;
};

extern IoState io_state;

// Ends the run after an I/O failure. The file comes first: every unit is secured as at the
// end by a signal; then the reason line "step: reason", a second one "endfile:
// truncation failed in endfile" when that securing could not cut a file, the apparent
// state, the last format inside a write statement and the "lately" line go to standard
// error, and the process aborts. Uses little stack: the message is built in static storage.
[[noreturn]] void fatal(const char* step, std::string_view reason);

// The same with the system's message for `error_number` as the reason.
[[noreturn]] void fatal_system_error(const char* step, int error_number);

}  // namespace varnel

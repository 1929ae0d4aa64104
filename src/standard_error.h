// The program's messages: diagnostics, signal messages and the STOP text all leave here.
#pragma once

#include <string_view>

namespace varnel {

// Decides, once at start, whether standard error may carry messages: only when
// descriptor 2 is open then. A stream closed at start stays closed for the program,
// whatever later comes to occupy descriptor 2.
void check_standard_error();

// Writes `text` whole to standard error, retrying short and interrupted writes; writes
// nothing when standard error was closed at start. Async-signal-safe.
void write_to_standard_error(std::string_view text);

}  // namespace varnel

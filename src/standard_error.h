// The program's messages: diagnostics, signal messages and the STOP text all leave here.
#pragma once

#include <string_view>

namespace varnel {

// Decides, once at start, whether standard error may carry messages: unless descriptor 2
// is closed then. A stream closed at start stays closed for the program, whatever later
// comes to occupy descriptor 2.
void check_standard_error();

// How long one message may hold up the end of the run, in milliseconds.
inline constexpr int kMessageWaitLimit = 200;

// Writes `text` to standard error, retrying short and interrupted writes, for at most
// kMessageWaitLimit, whatever other writers of the same pipe or terminal do: what a full
// pipe or a stopped terminal does not take by then is dropped, as is a message to a reader
// that has gone. Writes nothing when standard error was closed at start. Enters the words'
// phase (signals.h), which holds SIGPIPE and SIGTTOU. Uses only calls that are safe in a
// signal handler. Where standard error is a pipe or terminal that cannot be opened again
// (no /proc, or a socket), another writer that takes the room poll found can hold a write
// past the bound.
void write_to_standard_error(std::string_view text);

}  // namespace varnel

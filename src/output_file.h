// Unit-based formatted output: connect a unit to a file, write records through a format,
// disconnect it; and the stop, which closes every unit first. Every failure is fatal: the
// units are secured, a diagnostic goes to standard error, then the process aborts.
#pragma once

#include <string_view>

namespace varnel {

// Open request. Strings are pointer and length without a terminator; an empty view
// means the specifier is absent. Only the forms this program uses are supported: status
// "unknown", sequential access, formatted form, no record length.
struct olist {
  int error_flag;  // must be 0: failures are fatal
  int unit;
  std::string_view file_name;
  std::string_view status;
  std::string_view access;
  std::string_view form;
  int record_length;
  std::string_view blank;
};

// Write request for a formatted sequential write statement.
struct cilist {
  int error_flag;  // must be 0: failures are fatal
  int unit;
  int end_flag;
  std::string_view format;
  int record_number;
};

// Close request; an absent status or "keep" keeps the file.
struct cllist {
  int error_flag;  // must be 0: failures are fatal
  int unit;
  std::string_view status;
};

// Connects the request's unit: opens the file for update without clearing it, else for
// reading only, else for writing only (creating or emptying it). Fatal ("open") if all fail.
int f_open(const olist& request);

// Starts a write statement on a connected unit. Fatal ("write start") if the unit cannot
// be written or the format is not a list of G15.6 descriptors.
int s_wsfe(const cilist& request);

// Hands `count` items of `length` bytes at `address` to the current write statement.
// Items must be single-precision reals (length 4); each fills the next G15.6 field, and
// a format that runs out of fields ends the record and starts the next one.
int do_fio(int count, const void* address, int length);

// Ends the current write statement: its record, with a line feed, is handed to the stream.
int e_wsfe();

// Disconnects the request's unit: flushes it, cuts a regular file that was written at the
// length written, closes it. Fatal ("write", "endfile" or "close") on any failure.
int f_clos(const cllist& request);

// Closes every connected unit as f_clos does: at process exit, where the start-up registers
// it with atexit, and in s_stop, before its message.
void f_exit();

// Stops the program: every unit still connected is closed; an ending signal that came
// meanwhile then ends the run as it would anywhere; else a non-empty `code` of `length`
// characters is written to standard error as "STOP code", the exit-time routines run and
// the process exits with status 0.
[[noreturn]] void s_stop(const char* code, int length);

}  // namespace varnel

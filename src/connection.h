// The output's connection to the system: the open, the flush, the cut and the close of a
// unit's file, all through the system-call seam. Failures are returned, not reported.
#pragma once

#include "unit_table.h"

namespace varnel {

// Whether a connected unit other than `except` has output that its close must secure, so
// that a quiet signal must wait for that close.
bool other_unit_has_output(const Unit* except);

// Opens the file named in `unit`'s stream for update without clearing it, else for
// reading only, else for writing only (creating or emptying it). A FIFO, whether named so
// before the open or found so after it, is opened for writing only, which waits for a
// reader. The ending signals come in while it opens, the quiet ones only where no other
// unit has output; it leaves the run in the writing phase. Once one has come, no call is
// made again and it fails with EINTR. The descriptor is never 0, 1 or 2, and a pipe or
// terminal does not block; a run with no descriptor to spare above them neither creates
// nor empties the file. On success the unit is connected; on failure it is not, nothing
// is removed, and errno tells why.
bool connect(Unit& unit);

// Writes the pending records from where the last write stopped, waiting for a slow
// reader; the unit's records count every byte written. An ending signal ends it with
// EINTR: a regular file then turns failed, as it does on any other failure; errno tells
// why.
bool flush(Unit& unit);

// Cuts a written regular file after the last whole record that reached it; true when
// there was nothing to cut. errno tells why it failed.
bool cut_after_whole_records(const Unit& unit);

// Closes the descriptor and releases the unit; errno tells why it failed.
bool close_unit(Unit& unit);

// Who secures the units: the run's own flow, where every unit is up to date, or a handler
// that stopped the flow anywhere, where a write may have reached a file unrecorded.
enum class Securing { kFromTheFlow, kFromAHandler };

// Secures every connected unit without waiting or reporting: whole records are written
// as far as the target takes them at once, a written regular file is cut after them, the
// descriptor is closed. A record still being assembled is dropped. From a handler, a
// regular file's records are first brought up to date with its offset, and only calls
// that are safe in a handler are made. False when a file could not be cut.
bool close_all_units_quietly(Securing securing);

}  // namespace varnel

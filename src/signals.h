// The signals that end the run: their messages, the securing of the output and the end
// of the process.
#pragma once

namespace varnel {

// Blocks every ending signal (signal_mask.h) for the rest of the run: from now on a
// signal comes in only where the run lets it in, with every unit whole: where it waits,
// for an instant after a write that a stop interrupted, at a failure's end (the quiet
// ones) and at the end. Installs the handlers of SIGFPE, SIGABRT, SIGTRAP, SIGQUIT,
// SIGINT and SIGTERM, which secure the output, print their message and end the run;
// SIGQUIT and SIGINT keep an ignore they had at start. Every other ending signal keeps
// its action: it ends the run by itself where it comes in, or stays ignored. SIGXFSZ is
// ignored, so a file-size limit fails the write that meets it; SIGTTOU stops the run as
// its default action would, but makes the write or open it stopped return once
// continued.
void install_signal_handlers();

// Delivers, now, the ending signals without a message that are pending and were not
// blocked by the caller: each ends the process by its default action. Those with a
// message stay blocked. For a failure's end, once the units are secured.
void let_quiet_signals_in();

// Ends the process by SIGABRT without running a SIGABRT handler. Async-signal-safe.
[[noreturn]] void abort_without_handler();

}  // namespace varnel

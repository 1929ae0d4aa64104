// The signals that end the run: their messages, the securing of the output and the end
// of the process.
#pragma once

namespace varnel {

// Installs the handlers for SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM, which
// secure the output, print their message and end the run; and for every other signal
// that can come from outside and whose default action ends the process (the synchronous
// faults SIGSEGV, SIGBUS, SIGILL and SIGSYS aside), which secure the output and end the
// run by that signal's default action, without a message; the signals the C library
// reserves for itself among them. SIGQUIT, SIGINT and every quiet signal that was ignored
// at start stay ignored: the disposition is read before anything is installed. A signal
// the caller blocked stays blocked. SIGXFSZ is ignored, so a file-size limit fails the
// write that meets it instead of killing the process half way through a record; SIGTTOU
// stops the run as before, but lets an ending signal in once it continues. Makes the
// output guard against every signal it handles.
void install_signal_handlers();

}  // namespace varnel

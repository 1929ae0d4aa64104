// The fatal signals: their messages, the closing of the units and the end of the process.
#pragma once

namespace varnel {

// Installs the handlers for SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM and
// makes the output guard against them. SIGQUIT and SIGINT stay ignored when they were
// ignored at start. SIGXFSZ is ignored, so a file-size limit fails the write that meets
// it instead of killing the process half way through a record.
void install_signal_handlers();

}  // namespace varnel

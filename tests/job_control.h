// Terminals and job control: a pseudo-terminal for a session, a child started as a
// background job on it, and the end of such a child with its job.
#pragma once

#include "child_process.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace varnel::testing {

// A pseudo-terminal: its master side, which does not block and closes with the object,
// and the path of its other side.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  PseudoTerminal(PseudoTerminal&&) = delete;
  PseudoTerminal& operator=(PseudoTerminal&&) = delete;

  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

// In a forked child: makes it the leader of a session on `terminal`, with tostop, and
// returns in a grandchild in a background process group, with the leader's pid, which
// the job dies with. The leader itself waits for the job and ends the same way.
pid_t become_background_job(const std::string& terminal);

// Waits for a child started as ChildOptions::Job::kBackgroundJob as finish does, then
// kills its job should it still be there, stopped.
ChildResult finish_background(RunningProgram& child, std::chrono::milliseconds limit);

}  // namespace varnel::testing

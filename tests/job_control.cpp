/*
 * Arranges a session on a pseudo-terminal with three processes: the test, its child as session
 * leader, and the job forked from that leader into its own process group. The leader passes the
 * job's end on as its own, so the test learns of it by waiting for its direct child.
 */
#include "job_control.h"

#include "proc_watch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace varnel::testing {

PseudoTerminal::PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  path_ = ptsname(master_);
}

PseudoTerminal::~PseudoTerminal() { close(master_); }

pid_t become_background_job(const std::string& terminal) {
  if (setsid() < 0) {
    child_failed("setsid");
  }
  const int fd = open(terminal.c_str(), O_RDWR);  // the session's controlling terminal
  termios settings{};
  if (fd < 0 || tcgetattr(fd, &settings) != 0) {
    child_failed("terminal");
  }
  cfmakeraw(&settings);
  // With TOSTOP, a background job that writes to the terminal is stopped by SIGTTOU.
  settings.c_lflag |= TOSTOP;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    child_failed("tcsetattr");
  }
  close(fd);
  const pid_t leader = getpid();
  const pid_t job = fork();
  if (job < 0) {
    child_failed("fork");
  }
  if (job == 0) {
    die_with(leader);
    // Parent and child both set the group, so it exists whichever runs first.
    setpgid(0, 0);
    return leader;
  }
  setpgid(job, job);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  // The leader ends as its job did, by the same signal, so that the test sees the job's end.
  if (WIFSIGNALED(status)) {
    // An ignored or blocked signal would not end the leader, so the default action and an empty
    // mask come first.
    std::signal(WTERMSIG(status), SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
}

ChildResult finish_background(RunningProgram& child, std::chrono::milliseconds limit) {
  // Looked up before finish, since the job is no longer the leader's child once the leader has
  // ended.
  const pid_t job = first_child(child.pid);
  ChildResult result = finish(child, limit);
  if (job > 0) {
    kill(job, SIGKILL);
  }
  return result;
}

}  // namespace varnel::testing

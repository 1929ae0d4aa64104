#include "proc_watch.h"

#include "child_process.h"

#include <unistd.h>

#include <sstream>
#include <string>

namespace varnel::testing {

namespace {

// The number /proc gives `call`: the target's own, or the build machine's under emulation.
long number_of(WaitCall call) {
#ifdef VARNEL_HOST_SYS_OPENAT
  if (emulated()) {
    // The emulator's poll is a ppoll.
    return call == WaitCall::kOpen ? VARNEL_HOST_SYS_OPENAT : VARNEL_HOST_SYS_PPOLL;
  }
#endif
  switch (call) {
    case WaitCall::kOpen:
      return SYS_openat;
    case WaitCall::kPpoll:
      return SYS_ppoll;
    case WaitCall::kPoll:
#ifdef SYS_poll
      return SYS_poll;
#else
      return SYS_ppoll;  // the C library's poll is a ppoll here
#endif
  }
  return -1;
}

}  // namespace

long proc_nonblock_flag() {
#ifdef VARNEL_HOST_O_NONBLOCK
  if (emulated()) {
    return VARNEL_HOST_O_NONBLOCK;
  }
#endif
  return O_NONBLOCK;
}

bool wait_until_blocked_in(pid_t pid, WaitCall call, std::chrono::milliseconds limit) {
  // /proc/<pid>/syscall starts with the number of the call a sleeping process is in.
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string wanted = std::to_string(number_of(call)) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;  // in a row, 20 ms apart: a call caught in passing is not a wait
  while (std::chrono::steady_clock::now() < deadline) {
    seen = read_file(path).rfind(wanted, 0) == 0 ? seen + 1 : 0;
    if (seen == 2) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

long context_switches(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && line.find("ctxt_switches") != std::string::npos) {
      total += std::stol(line.substr(colon + 1));
    }
  }
  return total;
}

bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit, long after) {
  // The state follows the command's closing parenthesis in /proc/<pid>/stat.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = read_file(path);
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T' &&
        (after < 0 || context_switches(pid) > after)) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

pid_t first_child(pid_t pid) {
  const std::string children =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

}  // namespace varnel::testing

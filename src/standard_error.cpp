#include "standard_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "run_phase.h"
#include "system_calls.h"

namespace varnel {
namespace {

// Open until the start finds it closed; a part's own test runs without the start.
bool standard_error_open = true;

// The timer that bounds a message, made for the first message, as most runs have none.
// Where it cannot be made (RLIMIT_SIGPENDING refuses its queued signal), the interval
// timer ticks instead, whose signal needs no queue.
timer_t bound_timer{};
bool bound_timer_made = false;

void make_bound_timer() {
  if (bound_timer_made) {
    return;
  }
  sigevent tick{};
  tick.sigev_notify = SIGEV_SIGNAL;
  tick.sigev_signo = SIGALRM;
  bound_timer_made = system_calls().timer_create(CLOCK_MONOTONIC, &tick, &bound_timer) == 0;
}

// Without a timer, each write is at most 512 bytes, the least PIPE_BUF POSIX allows: a
// pipe takes such a write whole or not at all, and where poll found room (Linux reports it
// only with a page free) it goes in at once, unless another writer took the room since.
constexpr std::size_t kPipeAtomicWrite = 512;

// How often the timer interrupts a write that waits.
constexpr long kTickMilliseconds = 10;

// The monotonic clock in milliseconds; -1 when it cannot be read, which ends the wait.
std::int64_t now_in_milliseconds() {
  timespec now{};
  if (system_calls().clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

extern "C" void on_bound_tick(int /*number*/) {}

// For its lifetime SIGALRM interrupts, every tick, a write to standard error that blocks
// (descriptor 2's flags are the caller's, and another writer may take the room poll
// found). The words go where every ending signal comes in (run_phase.h), SIGALRM too
// unless the caller blocked it, and then there is no timer. A message ends the run, so
// SIGALRM's own end no longer matters; a tick that comes after the timer stops still finds
// the empty handler.
class BoundTimer {
 public:
  BoundTimer() {
    struct sigaction tick = {};
    tick.sa_handler = on_bound_tick;  // no SA_RESTART: the write returns EINTR
    sigemptyset(&tick.sa_mask);
    if (system_calls().sigaction(SIGALRM, &tick, &saved_action_) != 0) {
      return;
    }
    handled_ = true;
    make_bound_timer();
    if (bound_timer_made) {
      const itimerspec period{{0, kTickMilliseconds * 1000000}, {0, kTickMilliseconds * 1000000}};
      armed_ = system_calls().timer_settime(bound_timer, 0, &period, nullptr) == 0;
    } else {
      const itimerval period{{0, kTickMilliseconds * 1000}, {0, kTickMilliseconds * 1000}};
      armed_ = system_calls().setitimer(ITIMER_REAL, &period, &saved_interval_) == 0;
    }
  }
  ~BoundTimer() {
    if (!handled_) {
      return;
    }
    if (bound_timer_made) {
      const itimerspec stop{};
      system_calls().timer_settime(bound_timer, 0, &stop, nullptr);
    } else if (armed_) {
      system_calls().setitimer(ITIMER_REAL, &saved_interval_, nullptr);
    }
    system_calls().sigaction(SIGALRM, &saved_action_, nullptr);
  }
  BoundTimer(const BoundTimer&) = delete;
  BoundTimer& operator=(const BoundTimer&) = delete;
  BoundTimer(BoundTimer&&) = delete;
  BoundTimer& operator=(BoundTimer&&) = delete;

  [[nodiscard]] bool armed() const { return armed_; }

 private:
  struct sigaction saved_action_ = {};
  itimerval saved_interval_{};  // the interval timer's, when it ticks in the timer's place
  bool handled_ = false;        // SIGALRM has the empty handler, to be put back
  bool armed_ = false;
};

// Without a timer nothing bounds a blocking write to a pipe that another writer filled
// since poll found room. The pipe opened again through /proc (Linux) is a description of
// its own, whose O_NONBLOCK no other writer shares: the writes then go there. Elsewhere,
// and where it cannot be opened, descriptor 2 is written as it is.
class PipeThatDoesNotBlock {
 public:
  PipeThatDoesNotBlock() {
    struct stat status = {};
    if (system_calls().fstat(STDERR_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
      fd_ = system_calls().open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    }
  }
  ~PipeThatDoesNotBlock() {
    if (fd_ >= 0) {
      system_calls().close(fd_);
    }
  }
  PipeThatDoesNotBlock(const PipeThatDoesNotBlock&) = delete;
  PipeThatDoesNotBlock& operator=(const PipeThatDoesNotBlock&) = delete;
  PipeThatDoesNotBlock(PipeThatDoesNotBlock&&) = delete;
  PipeThatDoesNotBlock& operator=(PipeThatDoesNotBlock&&) = delete;

  [[nodiscard]] int fd() const { return fd_ >= 0 ? fd_ : STDERR_FILENO; }

 private:
  int fd_ = -1;
};

// Writes `text` to `fd`, which is standard error, within the bound that `start` began;
// pieces no larger than a pipe takes at once unless the timer bounds a write that blocks.
void write_within_bound(int fd, std::string_view text, std::int64_t start, bool timer_armed) {
  std::size_t done = 0;
  while (done < text.size()) {
    const std::int64_t now = now_in_milliseconds();
    if (start < 0 || now < 0) {
      return;
    }
    // Past the bound the run waits no more, but what goes in at once still goes: a run
    // that a busy machine kept from running must not lose a message there is room for.
    const std::int64_t left = start + kMessageWaitLimit - now;
    const bool late = left <= 0;
    pollfd request{fd, POLLOUT, 0};
    const int ready = system_calls().poll(&request, 1, late ? 0 : static_cast<int>(left));
    if (ready < 0 && late) {
      return;  // past the bound, only a write that poll found room for
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0 || (ready > 0 && (request.revents & POLLOUT) == 0)) {
      return;  // no room in time, or nowhere left to report to
    }
    // poll may also fail for want of a descriptor to watch (RLIMIT_NOFILE 0) or of
    // memory: the write is still tried, bounded by the timer.
    const std::size_t rest = text.size() - done;
    // Past the bound, too, a write is no more than a pipe takes at once.
    const std::size_t size =
        (timer_armed && !late) || rest < kPipeAtomicWrite ? rest : kPipeAtomicWrite;
    const ssize_t n = system_calls().write_message(fd, text.data() + done, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (late) {
        return;  // no room at once after all
      }
      continue;  // interrupted by the timer, or a caller's O_NONBLOCK: poll again
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void check_standard_error() {
  // Only EBADF says closed: a look that fails otherwise must not silence every message.
  standard_error_open = system_calls().descriptor_flags(STDERR_FILENO) != -1 || errno != EBADF;
}

namespace {

// `may_time` lets a timer bound a write that blocks, where the caller has not blocked its
// SIGALRM: that stays blocked all along.
void write_message(std::string_view text, bool may_time) {
  if (!standard_error_open || text.empty()) {
    return;
  }
  // A reader that has gone gives EPIPE rather than SIGPIPE, and a background run writes
  // to its terminal rather than stop.
  sigset_t held = signal_alone(SIGPIPE);
  sigaddset(&held, SIGTTOU);
  change_mask(SIG_BLOCK, &held, nullptr);
  const std::int64_t start = now_in_milliseconds();
  if (may_time && !blocked_by_caller(SIGALRM)) {
    const BoundTimer bound;
    if (bound.armed()) {
      write_within_bound(STDERR_FILENO, text, start, true);
      return;
    }
  }
  const PipeThatDoesNotBlock pipe;
  write_within_bound(pipe.fd(), text, start, false);
}

}  // namespace

void write_to_standard_error(std::string_view text) { write_message(text, true); }

void write_to_standard_error_at_once(std::string_view text) { write_message(text, false); }

}  // namespace varnel

#include "deadline.h"

#include <csignal>
#include <ctime>

#include "system_calls.h"

namespace varnel {
namespace {

// The timer is the kernel's own, made by one call that takes no lock and no memory of the
// process's (system_calls.h), so a handler may make it.
timer_t deadline_timer{};
volatile std::sig_atomic_t deadline_started = 0;
volatile std::sig_atomic_t deadline_made = 0;

void arm() {
  constexpr long kNanosecondsPerMillisecond = 1'000'000;
  constexpr itimerspec kWhole{
      {0, 0},
      {kDeadlineMilliseconds / 1000, kDeadlineMilliseconds % 1000 * kNanosecondsPerMillisecond}};
  system_calls().timer_settime(deadline_timer, 0, &kWhole, nullptr);
}

}  // namespace

void start_deadline() {
  if (deadline_started != 0) {
    return;
  }
  deadline_started = 1;
  // SIGKILL, which no mask holds and which even a wait that only a fatal signal ends
  // leaves for.
  sigevent kill{};
  kill.sigev_notify = SIGEV_SIGNAL;
  kill.sigev_signo = SIGKILL;
  if (system_calls().timer_create(CLOCK_MONOTONIC, &kill, &deadline_timer) == 0) {
    deadline_made = 1;
    arm();
  }
}

void put_deadline_back() {
  if (deadline_made != 0) {
    arm();
  }
}

void stop_deadline() {
  if (deadline_made != 0) {
    const itimerspec stopped{};
    system_calls().timer_settime(deadline_timer, 0, &stopped, nullptr);
  }
}

}  // namespace varnel

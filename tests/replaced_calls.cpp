/*
 * Gives each replaceable system call its printable name, and puts a changed copy of the real calls
 * in force for the process.
 */
#include "replaced_calls.h"

namespace varnel::testing {

const char* name_of(Call call) {
  switch (call) {
    case Call::kNone:
      return "none";
    case Call::kOpen:
      return "open";
    case Call::kWrite:
      return "write";
    case Call::kFtruncate:
      return "ftruncate";
    case Call::kFstat:
      return "fstat";
    case Call::kClose:
      return "close";
    case Call::kStat:
      return "stat";
    case Call::kFcntl:
      return "fcntl";
    case Call::kLseek:
      return "lseek";
    case Call::kPpoll:
      return "ppoll";
    case Call::kSigaction:
      return "sigaction";
    case Call::kSigprocmask:
      return "sigprocmask";
    case Call::kRaise:
      return "raise";
    case Call::kDescriptorFlags:
      return "descriptor_flags";
    case Call::kPoll:
      return "poll";
    case Call::kWriteMessage:
      return "write_message";
    case Call::kClockGettime:
      return "clock_gettime";
  }
  // Reached only by a value outside the enumerators, as each of them returns above; the caller
  // then gets an empty string, not null.
  return "";
}

void use_calls_replaced(const std::function<void(SystemCalls&)>& replace) {
  // One per process: each forked child has its own, and the one in force lives as long.
  static SystemCalls calls;
  // Starting again from the real calls drops whatever an earlier use changed, so replacements
  // don't add up and `replace` sets only the entries it wants different.
  calls = posix_system_calls();
  replace(calls);
  use_system_calls(calls);
}

}  // namespace varnel::testing

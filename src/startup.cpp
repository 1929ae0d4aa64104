#include "startup.h"

#include <cfenv>
#include <cstdlib>

#include "curves.h"
#include "output_file.h"
#include "signals.h"
#include "standard_error.h"

namespace varnel {

// Out of line: the start-up's temporaries (the masks it prepares) leave the stack before the
// main routine runs, which a run under a tight stack limit needs for its end.
[[gnu::noinline]] void start_run() {
  std::fenv_t saved{};
  std::feholdexcept(&saved);  // non-stop mode: no exception traps
  std::fesetround(FE_TONEAREST);
  check_standard_error();  // before anything could want to report
  install_signal_handlers();
  // The C library keeps the first registrations in static storage: these cannot fail.
  // They run in the reverse order: the units are closed, then an ending signal that came
  // meanwhile ends the run.
  static_cast<void>(std::atexit(end_by_any_signal_that_came));
  static_cast<void>(std::atexit(f_exit));
}

void start_program() {
  start_run();
  MAIN__();
}

}  // namespace varnel

#include "startup.h"

#include <unistd.h>

#include <cfenv>
#include <cstdlib>
#include <string_view>

#include "curves.h"
#include "output_file.h"
#include "signals.h"

namespace varnel {

void start_program() {
  std::fenv_t saved{};
  std::feholdexcept(&saved);  // non-stop mode: no exception traps
  std::fesetround(FE_TONEAREST);
  install_signal_handlers();
  // The C library keeps the first registrations in static storage: this cannot fail.
  static_cast<void>(std::atexit(f_exit));
  MAIN__();
}

void s_stop(const char* code, int length) {
  if (length > 0) {
    constexpr std::string_view kPrefix = "STOP ";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kPrefix.data(), kPrefix.size());
    ignored = ::write(STDERR_FILENO, code, static_cast<std::size_t>(length));
    ignored = ::write(STDERR_FILENO, "\n", 1);
  }
  std::exit(0);
}

}  // namespace varnel

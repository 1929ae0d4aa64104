// The output's calls to the system, through the seam: the opens, the flush and its waits,
// the cut and the close. Every call that may wait is made interruptibly, every retry is
// bounded.
#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "retry.h"
#include "signals.h"
#include "system_calls.h"

namespace varnel {
namespace {

// No open makes a terminal named varnel.d the controlling terminal of the run.
int open_retrying(const char* path, int flags) {
  return retry_interrupted(
      [&] { return system_calls().open(path, flags | O_CLOEXEC | O_NOCTTY, 0666); });
}

bool is_fifo(const struct stat& status) { return S_ISFIFO(status.st_mode); }

bool names_a_fifo(const char* path) {
  struct stat status = {};
  return retry_interrupted([&] { return system_calls().stat(path, &status); }) == 0 &&
         is_fifo(status);
}

struct Opened {
  int fd = -1;
  bool writable = false;
  bool write_only = false;  // opened for writing only, which also empties a regular file
};

// Closes `fd` after a failure, keeping the failure's errno.
void close_keeping_errno(int fd) {
  const int error_number = errno;
  system_calls().close(fd);
  errno = error_number;
}

// A failed connect removes nothing: a file it made may already be another run's too.
bool abandon(const Opened& opened) {
  close_keeping_errno(opened.fd);
  return false;
}

bool read_status(int fd, struct stat& status) {
  return retry_interrupted([&] { return system_calls().fstat(fd, &status); }) == 0;
}

// The output never takes descriptors 0 to 2, the standard streams' even when closed at
// start. -1 if `fd` cannot move; it is then left open.
int move_above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = system_calls().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    if (errno == EINVAL) {
      errno = EMFILE;  // the limit on descriptors leaves none above the standard ones
    }
    return -1;
  }
  system_calls().close(fd);
  return moved;
}

// A FIFO's open waits for a reader.
int open_fifo(const char* path) { return open_retrying(path, O_WRONLY); }

// The opens that may create or empty the file take a descriptor the run can keep, known
// before they are made: a run with none to spare above the standard streams fails with
// EMFILE before it touches the file. Where a standard stream is closed, the open would
// take its place, so a descriptor above them is held meanwhile and given up just before
// the file moves there.
class SpareDescriptor {
 public:
  SpareDescriptor() {
    const int probe = open_retrying("/dev/null", O_RDONLY);
    if (probe < 0) {
      // Without /dev/null the open goes ahead, as it would have without this look.
      failed_ = errno == EMFILE || errno == ENFILE;
      return;
    }
    if (probe > STDERR_FILENO) {
      system_calls().close(probe);  // the standard streams are open: the open lands above
      return;
    }
    held_ = move_above_standard_streams(probe);
    if (held_ < 0) {
      close_keeping_errno(probe);
      failed_ = true;
    }
  }
  ~SpareDescriptor() { give_up(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  SpareDescriptor(SpareDescriptor&&) = delete;
  SpareDescriptor& operator=(SpareDescriptor&&) = delete;

  // No descriptor can be kept; errno tells why.
  [[nodiscard]] bool failed() const { return failed_; }

  // Frees the held descriptor, so that the file opened on a standard stream's number
  // moves to it.
  void give_up() {
    if (held_ >= 0) {
      system_calls().close(held_);
      held_ = -1;
    }
  }

 private:
  int held_ = -1;
  bool failed_ = false;
};

// An open for writing only, which may create or empty the file, on a descriptor above the
// standard streams.
int open_write_only(const char* path, int flags) {
  SpareDescriptor spare;
  if (spare.failed()) {
    return -1;
  }
  const int fd = open_retrying(path, O_WRONLY | flags);
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  spare.give_up();
  const int moved = move_above_standard_streams(fd);
  if (moved < 0) {
    close_keeping_errno(fd);
  }
  return moved;
}

// The cascade of opens:
// - a FIFO is opened for writing only: opened for update, it would read its own output;
// - the read-only open does not wait, as it would for a FIFO's writer;
// - a file absent at the open for update and present at the read-only one was made
//   meanwhile, by another run perhaps, and may be writable: the cascade starts again;
// - the last open creates the file exclusively where it can, so the run knows it made it.
Opened open_cascade(const char* path) {
  TriesWithoutProgress appearances;
  for (;;) {
    if (names_a_fifo(path)) {
      return {.fd = open_fifo(path), .writable = true, .write_only = true};
    }
    if (const int fd = open_retrying(path, O_RDWR); fd >= 0) {
      return {.fd = fd, .writable = true};
    }
    const bool absent = errno == ENOENT;
    const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
    if (fd >= 0 && absent && appearances.another_try()) {
      system_calls().close(fd);
      continue;
    }
    if (fd >= 0) {
      return {.fd = fd, .writable = false};
    }
    break;
  }
  if (const int fd = open_write_only(path, O_CREAT | O_EXCL); fd >= 0 || errno != EEXIST) {
    return {.fd = fd, .writable = true, .write_only = true};
  }
  return {.fd = open_write_only(path, O_CREAT | O_TRUNC), .writable = true, .write_only = true};
}

// The phase of a wait that `unit` makes: every ending signal comes in, unless another
// unit's output would be lost.
Phase waiting_phase(const Unit& unit) {
  return other_unit_has_output(&unit) ? Phase::kWriting : Phase::kWaiting;
}

// The open's phase for its lifetime; the unit may then be written.
class OpeningPhase {
 public:
  explicit OpeningPhase(const Unit& unit) { enter_phase(waiting_phase(unit)); }
  ~OpeningPhase() { enter_phase(Phase::kWriting); }
  OpeningPhase(const OpeningPhase&) = delete;
  OpeningPhase& operator=(const OpeningPhase&) = delete;
  OpeningPhase(OpeningPhase&&) = delete;
  OpeningPhase& operator=(OpeningPhase&&) = delete;
};

}  // namespace

bool other_unit_has_output(const Unit* except) {
  bool found = false;
  for_each_connected_unit([&](int /*number*/, const Unit& unit) {
    found = found || (&unit != except && unit.has_output);
  });
  return found;
}

bool connect(Unit& unit) {
  // Any of these calls may wait, for a FIFO's reader, a lease's break, a listener's
  // answer or a line's carrier: the ending signals come in meanwhile, as no file of this
  // unit is being written yet.
  const OpeningPhase opening(unit);
  const char* path = unit.stream->name.data();
  Opened opened = open_cascade(path);
  if (opened.fd < 0) {
    return false;
  }
  struct stat status = {};
  if (!read_status(opened.fd, status)) {
    return abandon(opened);
  }
  // What was opened decides, not what the name held when looked at: a FIFO put in the
  // file's place since is opened again, for writing only, and taken as it comes.
  if (is_fifo(status) && !opened.write_only) {
    system_calls().close(opened.fd);
    opened = {open_fifo(path), true, true};
    if (opened.fd < 0) {
      return false;
    }
    if (!read_status(opened.fd, status)) {
      return abandon(opened);
    }
  }
  const int fd = move_above_standard_streams(opened.fd);
  if (fd < 0) {
    return abandon(opened);
  }
  opened.fd = fd;
  // No write to a pipe or terminal blocks: the flush waits in ppoll, with signals let in.
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && system_calls().fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    return abandon(opened);
  }
  unit.fd = fd;
  unit.writable = opened.writable;
  unit.has_output = opened.write_only;
  unit.regular = regular;
  unit.failed = false;
  unit.records.start(unit.stream->buffer);
  unit.connected = true;
  return true;
}

namespace {

// How a wait for room ended.
enum class Wait {
  kLookAgain,  // ppoll found room, or returned early without an ending signal
  kNoTry,      // a pause went by, as nothing may be watched, or a stop for job control
  kEnded,      // it failed, or an ending signal came; errno tells which
};

// A wait that returned early: a stop for job control is made now, and is no try.
Wait after_interruption() {
  if (ending_signal_taken() != 0) {
    return Wait::kEnded;
  }
  return stop_if_asked() ? Wait::kNoTry : Wait::kLookAgain;
}

// Waits until `unit`'s descriptor, which does not block, takes more output, in the
// waiting phase (ppoll puts its mask in force for the wait alone): the unit accounts for
// every byte written. One that comes just before the wait ends it.
Wait wait_for_room(const Unit& unit) {
  const sigset_t* const mask = mask_of(waiting_phase(unit));
  pollfd request{unit.fd, POLLOUT, 0};
  auto watch = [&request, mask] { return system_calls().ppoll(&request, 1, nullptr, mask); };
  if (interruptibly(watch) >= 0) {
    return Wait::kLookAgain;
  }
  if (errno == EINTR) {
    return after_interruption();
  }
  if (errno != EINVAL && errno != ENOMEM) {
    return Wait::kEnded;
  }
  // Nothing may be watched (RLIMIT_NOFILE lowered to 0, or no memory): the write is tried
  // again after a short pause, which paces the tries as a wait would.
  auto pause = [mask] {
    constexpr timespec kPause{0, 10'000'000};
    return system_calls().ppoll(nullptr, 0, &kPause, mask);
  };
  if (interruptibly(pause) == 0) {
    return Wait::kNoTry;
  }
  return errno == EINTR ? after_interruption() : Wait::kEnded;
}

// Ends the flush because an ending signal came. A regular file's write that it
// interrupted would wait again for what held it, so nothing more goes to that file; a
// pipe or terminal, which does not block, still takes what it can at once when the run
// ends.
bool end_flush_by_signal(Unit& unit, bool write_interrupted) {
  unit.failed = unit.failed || (write_interrupted && unit.regular);
  errno = EINTR;
  return false;
}

// The write whose count its unit has not yet taken: its descriptor, or -1, and the records
// as they were before it. A handler that stops the flow there finds them whole.
volatile std::sig_atomic_t counting_write = -1;
Records records_before_write;

// One write of the unwritten records, counted.
ssize_t write_unwritten(Unit& unit) {
  records_before_write = unit.records;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  counting_write = unit.fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const ssize_t n =
      system_calls().write(unit.fd, unit.records.unwritten(), unit.records.unwritten_size());
  if (n > 0) {
    unit.records.written(static_cast<std::size_t>(n));
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  counting_write = -1;
  return n;
}

// Writes what the target takes at once, from where the last write stopped, for the end
// of a run: no wait and no second try.
void write_what_goes_at_once(Unit& unit) {
  while (unit.records.unwritten_size() > 0) {
    if (write_unwritten(unit) <= 0) {
      return;
    }
  }
}

}  // namespace

bool flush(Unit& unit) {
  TriesWithoutProgress interruptions;
  bool tried = false;  // a signal that came before the first write interrupted none
  while (unit.records.unwritten_size() > 0) {
    if (ending_signal_taken() != 0) {
      return end_flush_by_signal(unit, tried);
    }
    tried = true;
    const ssize_t n = write_unwritten(unit);
    if (n > 0) {
      interruptions.reset();
      continue;
    }
    // A regular file that says EAGAIN (a lock) is ready at once for ppoll: only the
    // bound ends its tries.
    const bool no_room = n < 0 && errno == EAGAIN;
    if (no_room) {
      // A look that comes back at once counts as a try; a paced pause or a stop does not.
      const Wait wait = wait_for_room(unit);
      if (wait == Wait::kNoTry || (wait == Wait::kLookAgain && interruptions.another_try())) {
        continue;
      }
    } else if (n < 0 && interruptions.retry_after_interruption()) {
      continue;
    }
    if (ending_signal_taken() != 0 && (no_room || errno == EINTR)) {
      return end_flush_by_signal(unit, true);
    }
    if (n == 0) {
      errno = EIO;  // no progress and no reason: do not spin
    }
    unit.failed = true;
    return false;
  }
  return true;
}

namespace {

bool has_length_to_cut(const Unit& unit) { return unit.has_output && unit.regular; }

int cut(const Unit& unit) {
  return system_calls().ftruncate(unit.fd, unit.records.whole_records_end());
}

}  // namespace

bool cut_after_whole_records(const Unit& unit) {
  return !has_length_to_cut(unit) || retry_interrupted([&] { return cut(unit); }) == 0;
}

bool close_unit(Unit& unit) {
  release(unit);
  const int fd = unit.fd;
  auto close_it = [fd] { return system_calls().close(fd); };
  // Linux releases the descriptor even when close reports EINTR, so that is no failure;
  // one that a signal kept from being made leaves it to the process's end.
  return interruptibly(close_it) == 0 || errno == EINTR;
}

namespace {

// A handler may have stopped the flow between a write and its count. A regular file's
// offset says how far the records reached it; a pipe or terminal keeps no count, so
// nothing more goes there: what it may already have had is never written twice.
void bring_up_to_date_with_the_file(Unit& unit) {
  if (counting_write != unit.fd) {
    return;
  }
  unit.records = records_before_write;
  if (!unit.regular) {
    unit.failed = true;
    return;
  }
  const off_t reached = system_calls().lseek(unit.fd, 0, SEEK_CUR);
  const off_t recorded = unit.records.unwritten_offset();
  if (reached > recorded) {
    const auto ahead = static_cast<std::size_t>(reached - recorded);
    unit.records.written(ahead < unit.records.unwritten_size() ? ahead
                                                               : unit.records.unwritten_size());
  }
}

}  // namespace

// Nothing here waits for room: a stalled reader may lose records, but what it has received
// stays a prefix of the output.
bool close_all_units_quietly(Securing securing) {
  bool all_cut = true;
  for_each_connected_unit([&all_cut, securing](int /*number*/, Unit& unit) {
    if (securing == Securing::kFromAHandler) {
      bring_up_to_date_with_the_file(unit);
    }
    if (unit.has_output && !unit.failed) {
      write_what_goes_at_once(unit);
    }
    // Once each: a second signal ends what a first one began.
    all_cut = (!has_length_to_cut(unit) || cut(unit) == 0) && all_cut;
    release(unit);
    system_calls().close(unit.fd);
  });
  return all_cut;
}

}  // namespace varnel

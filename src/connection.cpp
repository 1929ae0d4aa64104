#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "signal_mask.h"
#include "system_calls.h"

namespace varnel {
namespace {

// Every open leaves the controlling terminal alone: a terminal named varnel.d must not
// become the terminal of a program started without one.
int open_retrying(const char* path, int flags) {
  return retry_interrupted(
      [&] { return system_calls().open(path, flags | O_CLOEXEC | O_NOCTTY, 0666); });
}

bool is_fifo(const struct stat& status) { return S_ISFIFO(status.st_mode); }

bool names_a_fifo(const char* path) {
  struct stat status {};
  return retry_interrupted([&] { return system_calls().stat(path, &status); }) == 0 &&
         is_fifo(status);
}

struct Opened {
  int fd = -1;
  bool writable = false;
  bool write_only = false;  // opened for writing only, which also empties a regular file
  bool created = false;     // this open made the file
};

// Gives up a fresh open whose connect failed: closes the descriptor and removes a file
// that the open created, so that a failed run leaves no file that was not there, and
// keeps the errno of the failure.
bool abandon(const Opened& opened, const char* path) {
  const int error_number = errno;
  system_calls().close(opened.fd);
  if (opened.created) {
    system_calls().unlink(path);
  }
  errno = error_number;
  return false;
}

bool read_status(int fd, struct stat& status) {
  return retry_interrupted([&] { return system_calls().fstat(fd, &status); }) == 0;
}

// Descriptors 0 to 2 belong to the standard streams even when they were closed at
// start: output there would mix with what is meant for them. -1 if it cannot move, and
// `fd` is left open.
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

// A FIFO's open waits for a reader: an ending signal may end the wait.
int open_fifo(const char* path) {
  const SignalsLetIn let_in;
  return open_retrying(path, O_WRONLY);
}

// The cascade of opens. A FIFO opened for update would be its own reader and swallow
// the output; one opened for reading would wait for a writer, so that open does not wait.
// The last one creates the file exclusively where it can, so that the run knows the file
// for its own.
Opened open_cascade(const char* path) {
  if (names_a_fifo(path)) {
    return {open_fifo(path), true, true};
  }
  if (const int fd = open_retrying(path, O_RDWR); fd >= 0) {
    return {fd, true, false};
  }
  if (const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK); fd >= 0) {
    return {fd, false, false};
  }
  if (const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL); fd >= 0 || errno != EEXIST) {
    return {fd, true, true, fd >= 0};
  }
  return {open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC), true, true};
}

}  // namespace

bool connect(Unit& unit) {
  const char* path = unit.stream->name.data();
  Opened opened = open_cascade(path);
  if (opened.fd < 0) {
    return false;
  }
  struct stat status {};
  if (!read_status(opened.fd, status)) {
    return abandon(opened, path);
  }
  // What was opened decides, not what the name held when it was looked at: another
  // process may have put a FIFO in the file's place since. It is opened again, for
  // writing only; whatever that open finds is written as the cascade's last choice.
  if (is_fifo(status) && !opened.write_only) {
    system_calls().close(opened.fd);
    opened = {open_fifo(path), true, true};
    if (opened.fd < 0) {
      return false;
    }
    if (!read_status(opened.fd, status)) {
      return abandon(opened, path);
    }
  }
  const int fd = move_above_standard_streams(opened.fd);
  if (fd < 0) {
    return abandon(opened, path);
  }
  opened.fd = fd;
  // Writes to a pipe or terminal must not wait with the ending signals blocked; the
  // flush waits for room in ppoll instead.
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && system_calls().fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    return abandon(opened, path);
  }
  unit.fd = fd;
  unit.writable = opened.writable;
  unit.cuts_at_close = opened.write_only;
  unit.regular = regular;
  unit.failed = false;
  unit.offset = 0;
  unit.flushed = 0;
  unit.pending = 0;
  unit.connected = true;
  return true;
}

namespace {

// Waits until `fd`, which does not block, takes more output. The wait lets the ending
// signals in (under the wait mask, atomically), so a handler can end a run whose reader
// has stalled; every byte written so far is accounted for in the unit by then. A ppoll
// that finds room at once lets none in.
bool wait_for_room(int fd) {
  pollfd request{fd, POLLOUT, 0};
  if (system_calls().ppoll(&request, 1, nullptr, wait_mask()) >= 0 || errno == EINTR) {
    return true;
  }
  if (errno != EINVAL && errno != ENOMEM) {
    return false;
  }
  // No descriptor may be watched (RLIMIT_NOFILE lowered to 0 during the run), or no
  // memory for the watch: the write is tried again after a short sleep. One that a signal
  // interrupts fails with EINTR, which the flush takes as any interruption.
  constexpr timespec kPause{0, 10'000'000};
  return system_calls().ppoll(nullptr, 0, &kPause, wait_mask()) >= 0;
}

// The end of the last whole record in the file: a write that failed part way may have
// left a torn one after it. Every record ends in a line feed.
off_t whole_records_end(const Unit& unit) {
  std::size_t end = unit.flushed;
  while (end > 0 && unit.stream->buffer[end - 1] != '\n') {
    --end;
  }
  return unit.offset + static_cast<off_t>(end);
}

// Writes the pending records from where the last write stopped. With `may_wait`, a write
// that finds no room waits for it, and one that was interrupted lets the ending signals
// in before it is tried again: a stop for job control interrupts it, and a signal sent
// while the run was stopped (kill %1 sends SIGTERM, then SIGCONT) comes in then. Without,
// EAGAIN is a failure.
bool write_pending(Unit& unit, bool may_wait) {
  const std::size_t pending = unit.pending;
  Interruptions interruptions;
  while (unit.flushed < pending) {
    const ssize_t n = system_calls().write(unit.fd, unit.stream->buffer.data() + unit.flushed,
                                           pending - unit.flushed);
    if (n > 0) {
      unit.flushed += static_cast<std::size_t>(n);
      interruptions.reset();
      continue;
    }
    if (n < 0 && errno == EAGAIN && may_wait && wait_for_room(unit.fd)) {
      continue;
    }
    if (n < 0 && interruptions.retry()) {
      if (may_wait) {
        const SignalsLetIn for_an_instant;
      }
      continue;
    }
    if (n == 0) {
      errno = EIO;  // no progress and no reason: do not spin
    }
    unit.failed = true;
    return false;
  }
  unit.offset += static_cast<off_t>(pending);
  unit.flushed = 0;
  unit.pending = 0;
  return true;
}

}  // namespace

bool flush(Unit& unit) { return write_pending(unit, true); }

bool cut_after_whole_records(const Unit& unit) {
  if (!unit.cuts_at_close || !unit.regular) {
    return true;
  }
  return retry_interrupted(
             [&] { return system_calls().ftruncate(unit.fd, whole_records_end(unit)); }) == 0;
}

bool close_unit(Unit& unit) {
  release(unit);
  // Linux releases the descriptor even when close reports EINTR, so that is no failure.
  return system_calls().close(unit.fd) == 0 || errno == EINTR;
}

// Nothing here waits: a reader that is not reading may lose whole records, but what it
// has received stays a prefix of the output.
bool close_all_units_quietly() {
  bool all_cut = true;
  for_each_connected_unit([&all_cut](int /*number*/, Unit& unit) {
    if (unit.cuts_at_close && !unit.failed) {
      write_pending(unit, false);
    }
    all_cut = cut_after_whole_records(unit) && all_cut;
    close_unit(unit);
  });
  return all_cut;
}

}  // namespace varnel

// The floor that computes: varnel's two curves and its encoder fill one buffer, which is
// written at once and cut, with no units, signals or messages. Against the floor that
// only writes, it shows what the computation itself costs.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "curves.h"
#include "real_field.h"

namespace {

constexpr std::size_t kPoints = varnel::kLastIndex - varnel::kFirstIndex + 1;
constexpr std::size_t kField = varnel::kRealFieldWidth;
constexpr std::size_t kLine = 2 * kField + 1;

std::array<char, 2 * kPoints * kLine> table;

char* put(const varnel::SampleRecord& record, char* cursor) {
  varnel::write_real_field(record.x, cursor);
  varnel::write_real_field(record.y, cursor + kField);
  cursor[2 * kField] = '\n';
  return cursor + kLine;
}

}  // namespace

int main() {
  char* cursor = table.data();
  for (int i = varnel::kFirstIndex; i <= varnel::kLastIndex; ++i) {
    cursor = put(varnel::sample_curve_a(i), cursor);
  }
  for (int i = varnel::kFirstIndex; i <= varnel::kLastIndex; ++i) {
    cursor = put(varnel::sample_curve_b(i), cursor);
  }
  const int fd = open("varnel.d", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, table.data(), table.size()) != static_cast<ssize_t>(table.size()) ||
      ftruncate(fd, static_cast<off_t>(table.size())) != 0) {
    return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}

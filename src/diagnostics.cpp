#include "diagnostics.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "signals.h"
#include "unit_table.h"

namespace varnel {

IoState io_state;

namespace {

// Assembles a diagnostic without stdio, so it leaves in one write. It lives in static
// storage: a failure may come with the stack nearly used up, and the file must still be
// cut after it.
class Message {
 public:
  Message& text(std::string_view part) {
    if (part.empty()) {
      return *this;  // an absent name has no storage to copy from
    }
    const std::size_t room = buffer_.size() - length_;
    const std::size_t count = part.size() < room ? part.size() : room;
    std::memcpy(buffer_.data() + length_, part.data(), count);
    length_ += count;
    return *this;
  }

  Message& number(int value) {
    std::array<char, 12> digits{};
    std::size_t start = digits.size();
    auto magnitude = static_cast<unsigned>(value);
    magnitude = value < 0 ? 0U - magnitude : magnitude;  // whole, even for INT_MIN
    do {
      digits[--start] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      digits[--start] = '-';
    }
    return text({digits.data() + start, digits.size() - start});
  }

  [[nodiscard]] std::string_view view() const { return {buffer_.data(), length_}; }

 private:
  std::array<char, 8192> buffer_{};
  std::size_t length_ = 0;
};

Message message;

constexpr std::string_view kCutStep = "endfile";
constexpr std::string_view kCutFailed = "truncation failed in endfile";

// `cut_failed`: securing the units after the failure could not cut a file either, so the
// caller learns that it holds the new lines followed by the old tail.
void compose(std::string_view step, std::string_view reason, bool cut_failed) {
  message.text(step).text(": ").text(reason).text("\n");
  if (cut_failed && step != kCutStep) {
    message.text(kCutStep).text(": ").text(kCutFailed).text("\n");
  }
  std::string_view name = io_state.open_name;
  if (name.empty() && valid_unit(io_state.unit)) {
    name = unit_at(io_state.unit).name();
  }
  message.text("apparent state: unit ").number(io_state.unit).text(" ");
  message.text("named ").text(name).text("\n");
  if (io_state.inside_write) {
    message.text("last format: ").text(io_state.format).text("\n");
  }
  message.text("lately writing ")
      .text(io_state.sequential ? "sequential " : "direct ")
      .text(io_state.formatted ? "formatted " : "unformatted ")
      .text("external IO\n");
}

// The failure being reported, for compose_report.
const char* failed_step = "";
std::string_view failure_reason;

std::string_view compose_report(bool all_cut) {
  compose(failed_step, failure_reason, !all_cut);  // a closed unit's name stays readable
  return message.view();
}

}  // namespace

void fatal(const char* step, std::string_view reason) {
  failed_step = step;
  failure_reason = reason;
  end_run_after_failure(compose_report);
}

void fatal_system_error(const char* step, int error_number) {
  fatal(step, std::strerror(error_number));
}

}  // namespace varnel

/*
 * Turns a format text into a count of G15.6 fields, or into the reason it is refused. parse_format
 * moves a Scanner once from left to right and stops at the first mismatch. FormatCache keeps one
 * text with its layout, which the caller must have parsed from that same text.
 */
#include "format.h"

#include <cstring>

namespace varnel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the format text that skips the blanks Fortran formats may hold anywhere.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The next significant character, or '\0' at the end.
  char peek() {
    // Blanks are consumed for good, leaving position_ on the character returned; number relies on
    // this when it reads the digit.
    while (position_ < text_.size() && text_[position_] == ' ') {
      ++position_;
    }
    return position_ < text_.size() ? text_[position_] : '\0';
  }

  bool accept(char wanted) {
    if (peek() != wanted) {
      return false;
    }
    ++position_;
    return true;
  }

  // An unsigned decimal number, blanks between its digits too; -1 when there is none, a
  // value above `limit` when too big.
  int number(int limit) {
    if (!is_digit(peek())) {
      return -1;
    }
    int value = 0;
    while (is_digit(peek())) {
      // Once value exceeds the limit, further digits are skipped but not added, so it cannot
      // overflow: with limit 32, 9999 stops at 99.
      if (value <= limit) {
        value = value * 10 + (text_[position_] - '0');
      }
      ++position_;
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

FormatParse rejected(const char* reason) { return {{}, reason}; }

}  // namespace

FormatParse parse_format(std::string_view text) {
  Scanner scanner(text);
  if (!scanner.accept('(')) {
    return rejected("format must begin with '('");
  }
  RecordLayout layout;
  do {
    int repeat = scanner.number(kMaxDescriptors);
    if (repeat == 0) {
      return rejected("repeat count must be positive");
    }
    // No number means one field, unlike a written 0: (G15.6,2G15.6) gives 1 + 2 = 3.
    if (repeat < 0) {
      repeat = 1;
    }
    if (!scanner.accept('G') && !scanner.accept('g')) {
      return rejected("expected a G edit descriptor");
    }
    const int width = scanner.number(kMaxDescriptors);
    if (width < 0 || !scanner.accept('.')) {
      return rejected("G descriptor needs a width and a digit count, as in G15.6");
    }
    const int digits = scanner.number(kMaxDescriptors);
    if (digits < 0) {
      return rejected("G descriptor needs a width and a digit count, as in G15.6");
    }
    if (width != 15 || digits != 6) {
      return rejected("only G15.6 fields are supported");
    }
    // Checking the total after each group bounds the sum: 20 and then 13 make 33, which is
    // refused.
    layout.descriptors += repeat;
    if (layout.descriptors > kMaxDescriptors) {
      return rejected("too many edit descriptors");
    }
  } while (scanner.accept(','));
  if (!scanner.accept(')')) {
    return rejected("expected ',' or ')' after a descriptor");
  }
  if (scanner.peek() != '\0') {
    return rejected("unexpected text after the closing ')'");
  }
  return {layout, nullptr};
}

void FormatCache::remember(std::string_view format, const RecordLayout& parsed) {
  // A format over 64 characters also drops the one kept before, so holds then answers false.
  if (format.size() > text_.size()) {
    length_ = kNothingKept;
    return;
  }
  std::memcpy(text_.data(), format.data(), format.size());
  length_ = format.size();
  layout_ = parsed;
}

}  // namespace varnel

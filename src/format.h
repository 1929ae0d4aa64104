// Parsing of the output format: a parenthesised list of repeated G15.6 descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel {

// A parsed format: `descriptors` G15.6 fields make one record.
struct RecordLayout {
  int descriptors = 0;
};

// The outcome of a parse: `error` is null on success, else the reason it was rejected.
struct FormatParse {
  RecordLayout layout;
  const char* error = nullptr;
};

inline constexpr int kMaxDescriptors = 32;

// Parses text such as "(2G15.6)" or "(G15.6, 3G15.6)". Blanks are insignificant anywhere,
// inside a number too, as in Fortran: "(2G1 5.6)" is "(2G15.6)".
// Anything else (other descriptors or widths, nesting, no closing parenthesis, more than
// kMaxDescriptors fields) is rejected with a message naming what was wrong.
FormatParse parse_format(std::string_view text);

// The format last parsed, kept as a copy, so that a statement repeated in a loop is
// parsed once. A format longer than its room is not kept.
class FormatCache {
 public:
  // Whether `format` is the one kept; its layout is then layout().
  [[nodiscard]] bool holds(std::string_view format) const {
    if (!valid_ || format.size() != length_) {
      return false;
    }
    // A word at a time, without a call: every write statement asks.
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= length_; at += sizeof(std::uint64_t)) {
      if (word_at(format.data() + at) != word_at(text_.data() + at)) {
        return false;
      }
    }
    for (; at < length_; ++at) {
      if (format[at] != text_[at]) {
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] const RecordLayout& layout() const { return layout_; }

  // Keeps `format` with its `parsed` layout, in place of the one kept.
  void remember(std::string_view format, const RecordLayout& parsed);

 private:
  static std::uint64_t word_at(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }

  std::array<char, 64> text_{};
  std::size_t length_ = 0;
  bool valid_ = false;
  RecordLayout layout_;
};

}  // namespace varnel

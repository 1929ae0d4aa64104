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
    const std::size_t size = format.size();
    if (size != length_) {  // never equal while nothing is kept
      return false;
    }
    // A word at a time, without a call: every write statement asks. The last word ends
    // at the format's end, overlapping the one before it where the length is not a
    // multiple of eight.
    if (size >= sizeof(std::uint64_t)) {
      std::size_t at = 0;
      for (; at + sizeof(std::uint64_t) < size; at += sizeof(std::uint64_t)) {
        if (word_at(format.data() + at) != word_at(text_.data() + at)) {
          return false;
        }
      }
      const std::size_t last = size - sizeof(std::uint64_t);
      return word_at(format.data() + last) == word_at(text_.data() + last);
    }
    for (std::size_t at = 0; at < size; ++at) {
      if (format[at] != text_[at]) {
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] const RecordLayout& layout() const { return layout_; }
  // The format kept; call only where holds() said so.
  [[nodiscard]] std::string_view text() const { return {text_.data(), length_}; }

  // Keeps `format` with its `parsed` layout, in place of the one kept.
  void remember(std::string_view format, const RecordLayout& parsed);

 private:
  static std::uint64_t word_at(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }

  static constexpr std::size_t kNothingKept = SIZE_MAX;  // no format is this long

  std::array<char, 64> text_{};
  std::size_t length_ = kNothingKept;
  RecordLayout layout_;
};

}  // namespace varnel

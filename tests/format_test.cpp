#include "format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace varnel {
namespace {

TEST(Format, AcceptsRepeatedG156Lists) {
  const struct {
    const char* text;
    // The sum of the repeat counts, a missing one counting as 1: "(G15.6,3G15.6)" gives 1 + 3 = 4.
    // Blanks vanish even inside numbers, so "1 6" is 16.
    int descriptors;
  } accepted[] = {
      {"(2G15.6)", 2},   {"(G15.6)", 1},   {"(G15.6,3G15.6)", 4},     {" ( 2g15.6 ) ", 2},
      {"(32G15.6)", 32}, {"(2G1 5.6)", 2}, {"( 1 6 G 1 5 . 6 )", 16},
  };
  for (const auto& c : accepted) {
    const FormatParse parse = parse_format(c.text);
    EXPECT_EQ(parse.error, nullptr) << c.text;
    EXPECT_EQ(parse.layout.descriptors, c.descriptors) << c.text;
  }
}

TEST(Format, RejectsAnythingElseWithItsReason) {
  const struct {
    const char* text;
    // The limit is tested from both sides: 32 descriptors pass above, 33 are refused here.
    const char* reason;
  } rejected[] = {
      {"2G15.6)", "format must begin with '('"},
      {"", "format must begin with '('"},
      {"(2F15.6)", "expected a G edit descriptor"},
      {"(0G15.6)", "repeat count must be positive"},
      {"(G15)", "G descriptor needs a width and a digit count, as in G15.6"},
      {"(G.6)", "G descriptor needs a width and a digit count, as in G15.6"},
      {"(G15.)", "G descriptor needs a width and a digit count, as in G15.6"},
      {"(2G12.5)", "only G15.6 fields are supported"},
      {"(2G15.5)", "only G15.6 fields are supported"},
      {"(2G15.7)", "only G15.6 fields are supported"},
      {"(2G1 5.7)", "only G15.6 fields are supported"},
      {"(33G15.6)", "too many edit descriptors"},
      {"(320G15.6)", "too many edit descriptors"},
      {"(4294967298G15.6)", "too many edit descriptors"},  // 2 + 2^32: never wrapped
      {"(99999999999G15.6)", "too many edit descriptors"},
      {"(2G15.6", "expected ',' or ')' after a descriptor"},
      {"(2G15.6/)", "expected ',' or ')' after a descriptor"},
      {"(2G15.6)X", "unexpected text after the closing ')'"},
  };
  for (const auto& c : rejected) {
    const FormatParse parse = parse_format(c.text);
    // Must stop the test on null, because the next line builds a std::string from the pointer.
    ASSERT_NE(parse.error, nullptr) << c.text;
    EXPECT_EQ(std::string(parse.error), c.reason) << c.text;
  }
}

// A format longer than the cache's room is not kept, and the cache writes nothing past
// itself: a release build would not notice the overflow otherwise.
TEST(FormatCache, KeepsNoFormatLongerThanItsRoom) {
  // The zeroed array follows the cache in one object, so bytes written past the cache's end would
  // show up in it.
  struct Guarded {
    FormatCache cache;
    std::array<char, 2048> after{};
  } guarded;
  // 1 + 1000 + 7 = 1008 characters, fewer than the 2048 guard bytes.
  const std::string long_format = "(" + std::string(1000, ' ') + "2G15.6)";
  const FormatParse parsed = parse_format(long_format);
  // The blanks are ignored, so only the length can keep this format out of the cache.
  ASSERT_EQ(parsed.error, nullptr);
  guarded.cache.remember(long_format, parsed.layout);
  EXPECT_FALSE(guarded.cache.holds(long_format));
  EXPECT_EQ(guarded.after, (std::array<char, 2048>{}));

  // Having refused one format, the cache must still take the next that fits.
  guarded.cache.remember("(2G15.6)", parse_format("(2G15.6)").layout);
  EXPECT_TRUE(guarded.cache.holds("(2G15.6)"));
  EXPECT_EQ(guarded.cache.layout().descriptors, 2);
}

// Every length the cache keeps, with one byte changed at each place in turn: the cache
// compares a word at a time, the last word overlapping the one before, or byte by byte
// below a word, so a difference anywhere must still count. Nothing kept holds nothing,
// not even the empty text.
TEST(FormatCache, HoldsOnlyTheTextItKeptToTheLastByte) {
  FormatCache cache;
  EXPECT_FALSE(cache.holds(""));
  EXPECT_FALSE(cache.holds("(2G15.6)"));
  for (std::size_t length = 1; length <= 64; ++length) {
    std::string kept(length, ' ');
    for (std::size_t i = 0; i < length; ++i) {
      kept[i] = static_cast<char>('A' + i % 26);
    }
    cache.remember(kept, RecordLayout{2});
    ASSERT_TRUE(cache.holds(std::string(kept))) << length;
    EXPECT_FALSE(cache.holds(kept.substr(0, length - 1))) << length;
    EXPECT_FALSE(cache.holds(kept + "A")) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = kept;
      changed[at] = '.';
      EXPECT_FALSE(cache.holds(changed)) << length << " at " << at;
    }
  }
  // A shorter text kept after a longer one that it begins leaves the longer one's tail
  // in the cache's room: the longer text is not held for it.
  cache.remember("(2G15.6)(1G15.6)", RecordLayout{3});
  cache.remember("(2G15.6)", RecordLayout{2});
  EXPECT_FALSE(cache.holds("(2G15.6)(1G15.6)"));
  EXPECT_FALSE(cache.holds("(2G15.6)("));
}

}  // namespace
}  // namespace varnel

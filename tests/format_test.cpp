#include "format.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

TEST(Format, AcceptsRepeatedG156Lists) {
  const struct {
    const char* text;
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
      {"(99999999999G15.6)", "too many edit descriptors"},
      {"(2G15.6", "expected ',' or ')' after a descriptor"},
      {"(2G15.6/)", "expected ',' or ')' after a descriptor"},
      {"(2G15.6)X", "unexpected text after the closing ')'"},
  };
  for (const auto& c : rejected) {
    const FormatParse parse = parse_format(c.text);
    ASSERT_NE(parse.error, nullptr) << c.text;
    EXPECT_EQ(std::string(parse.error), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace varnel

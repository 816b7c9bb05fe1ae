#include "base/strings.h"

#include <gtest/gtest.h>

namespace hb {
namespace {

TEST(Strings, QuoteEscapesLikeGoVerbQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kitchen", "\"Kitchen\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Strings, TrimSplitFields) {
  EXPECT_EQ(trimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(fields("  _hushbeacon   250\n"), (std::vector<std::string>{"_hushbeacon", "250"}));
  EXPECT_EQ(join({"a", "b"}, " "), "a b");
  EXPECT_EQ(strformat("%s:%d", "h", 7), "h:7");
  std::string big(1000, 'x');
  EXPECT_EQ(strformat("%s!", big.c_str()).size(), 1001u);
}

}  // namespace
}  // namespace hb

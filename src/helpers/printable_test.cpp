/*
 * Checks which texts pass through unchanged and which come back quoted.
 */
#include "helpers/printable.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Printable, OrdinaryTextIsUnchangedAndTheRestIsQuoted) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Quotes and backslashes alone do not cause quoting; a newline, an escape character or invalid
  // UTF-8 does.
  const Case cases[] = {
      {"corp", "corp"},
      {"Wiki \"prod\" \\ team", "Wiki \"prod\" \\ team"},
      {"Zürich", "Zürich"},
      {"", ""},
      {"a\nb", "\"a\\nb\""},
      {"\x1b[2Jx", "\"\\x1b[2Jx\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(helpers::Printable(c.in), c.out) << c.in;
}

}  // namespace

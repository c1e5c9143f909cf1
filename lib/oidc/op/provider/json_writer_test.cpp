/*
 * Compares the writer's output byte for byte, both for single strings and for a whole object.
 */
#include "oidc/op/provider/json_writer.hpp"

#include <gtest/gtest.h>

namespace oidc::op::detail {
namespace {

TEST(JSONWriterTest, EscapesLikeAStandardEncoder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each invalid byte becomes its own U+FFFD: the three bytes of the surrogate give three, not
  // one. The last row passes a length of 2 because the text starts with a NUL, which would
  // otherwise end it.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\x01\x7f", R"("\n\r\t\u0001\u007f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {std::string("\0x", 2), R"("\u0000x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.out) << c.in;
}

TEST(JSONWriterTest, ObjectsKeepMemberOrder) {
  JSONObject o;
  // "{}" goes in through Raw unquoted, and the empty list must still give "[]".
  o.String("z", "1").Bool("a", false).Int("n", -3).StringArray("l", {"x", "y"}).Raw("r", "{}").StringArray("e", {});
  EXPECT_EQ(o.Finish(), R"({"z":"1","a":false,"n":-3,"l":["x","y"],"r":{},"e":[]})");
  EXPECT_EQ(JSONObject().Finish(), "{}");
}

}  // namespace
}  // namespace oidc::op::detail

/*
 * Pins down the exact bytes the string-list encoder writes, the lists the decoder reads back, and
 * the wording and byte offset of its errors. The first three tests run tables of cases; the last
 * feeds the encoder's output to the decoder. A change to an escape or an error text fails a
 * comparison here.
 */
#include "sqldb/string_list.hpp"

#include <gtest/gtest.h>

namespace {

std::string Text(const sqldb::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(StringList, EncodesCompactlyWithHtmlSafeEscapes) {
  struct Case {
    std::vector<std::string> list;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{""}, "[\"\"]"},
      {{"openid", "profile"}, "[\"openid\",\"profile\"]"},
      {{"https://a.example/cb?x=1&y=<2>"}, "[\"https://a.example/cb?x=1\\u0026y=\\u003c2\\u003e\"]"},
      {{"quote\" back\\ slash/"}, "[\"quote\\\" back\\\\ slash/\"]"},
      {{"line\nfeed\ttab\rcr"}, "[\"line\\nfeed\\ttab\\rcr\"]"},
      {{std::string("nul\0bell\a", 9)}, "[\"nul\\u0000bell\\u0007\"]"},
      {{"sep\u2028para\u2029"}, "[\"sep\\u2028para\\u2029\"]"},
      {{"caf\u00e9 \U0001F600"}, "[\"caf\u00e9 \U0001F600\"]"},
      {{"bad\xff\xc3"}, "[\"bad\\ufffd\\ufffd\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(sqldb::EncodeStringList(c.list)), c.want);
  // Unset and empty lists are stored differently, though the decoder reads both as an empty list.
  EXPECT_EQ(Text(sqldb::EncodeNullableStringList(std::nullopt)), "null");
  EXPECT_EQ(Text(sqldb::EncodeNullableStringList(std::vector<std::string>{})), "[]");
}

TEST(StringList, DecodesEitherFormAndNull) {
  struct Case {
    std::string_view json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {" null\n", {}},
      {" [ \"a\" , \"b\" ]\n", {"a", "b"}},
      {"[\"x\\u0026y\\u003C\\u003e\"]", {"x&y<>"}},
      {"[\"x&y<>\"]", {"x&y<>"}},
      {"[\"\\u2028\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", {"\u2028\"\\/\b\f\n\r\t"}},
      {"[\"\\ud83d\\ude00\"]", {"\U0001F600"}},
      {"[\"\\ud83d\"]", {"\uFFFD"}},
      {"[\"\\ude00x\"]", {"\uFFFDx"}},
      {"[\"caf\u00e9\"]", {"caf\u00e9"}},
  };
  for (const auto& c : cases) {
    auto got = sqldb::DecodeStringList(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(StringList, RejectsWhatIsNotAnArrayOfStrings) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "invalid string list: unexpected end of input at offset 0"},
      {"not json", "invalid string list: expected '[' or null at offset 0"},
      {"{}", "invalid string list: expected '[' or null at offset 0"},
      {"[1]", "invalid string list: expected string at offset 1"},
      {"[\"a\",]", "invalid string list: expected string at offset 5"},
      {"[\"a\" \"b\"]", "invalid string list: expected ',' or ']' at offset 5"},
      {"[\"a\"", "invalid string list: unexpected end of input at offset 4"},
      {"[\"a", "invalid string list: unexpected end of input at offset 3"},
      {"[\"a\"] x", "invalid string list: unexpected data after the value at offset 6"},
      {"nullx", "invalid string list: unexpected data after the value at offset 4"},
      {"[\"\\x\"]", "invalid string list: invalid escape at offset 3"},
      {"[\"\\u12\"]", "invalid string list: invalid \\u escape at offset 4"},
      {"[\"a\nb\"]", "invalid string list: control character in string at offset 3"},
      {"[null]", "invalid string list: expected string at offset 1"},
      {"[[\"a\"]]", "invalid string list: expected string at offset 1"},
  };
  for (const auto& c : cases) {
    auto got = sqldb::DecodeStringList(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Text(), c.error) << c.json;
  }
}

TEST(StringList, RoundTrips) {
  const std::vector<std::string> list = {"",         "plain",  "<script>&amp;</script>", "\"q\"",
                                         "\x01\x1f", "\u2028", "\u00e9\U0001F600"};
  const sqldb::Bytes encoded = sqldb::EncodeStringList(list);
  auto back = sqldb::DecodeStringList(encoded);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, list);
}

}  // namespace

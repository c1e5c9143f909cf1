/*
 * Checks the CSV record reader and writer through their public functions. A table of inputs runs
 * through one loop that compares either the parsed fields or the exact error text, so a change of
 * wording or column fails as surely as a change of fields. The last test feeds the writer's output
 * back to the reader, which ties the quoting rules of the two together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace {

struct CsvCase {
  std::string input;
  std::vector<std::string> fields;
  std::string error;  // empty: success expected
};

// Error columns follow the reader's position in bytes. In x,"a" plus a space, the quote at byte 5
// is the one reported, not the space after it. An unclosed quote is reported just past the last
// byte read, so "a gives column 3.
const CsvCase kCsvCases[] = {
    {"", {}, ""},
    {"a", {"a"}, ""},
    {"a,b", {"a", "b"}, ""},
    {"a,", {"a", ""}, ""},
    {",", {"", ""}, ""},
    {" a , b ", {" a ", " b "}, ""},
    {"\"a,b\",c", {"a,b", "c"}, ""},
    {"\"a\"\"b\"", {"a\"b"}, ""},
    {"\"\"", {""}, ""},
    {"\"a\nb\",c", {"a\nb", "c"}, ""},
    {"\"a\r\nb\"", {"a\nb"}, ""},
    {"a,b\nc,d", {"a", "b"}, ""},
    {"\n\na,b", {"a", "b"}, ""},
    {"a\r", {"a"}, ""},
    {"a\r\n", {"a"}, ""},
    {"a\rb", {"a\rb"}, ""},
    {"https://x.example/cb?a=1&b=2", {"https://x.example/cb?a=1&b=2"}, ""},
    {"\n", {}, "EOF"},
    {"\r\n\n", {}, "EOF"},
    {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
    {"x,a\"b", {}, "parse error on line 1, column 4: bare \" in non-quoted-field"},
    {"\"a", {}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"\"a\"b", {}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"x,\"a\" ", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"\"a\nb", {}, "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
    {"\n\"a\"b", {}, "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
};

TEST(ReadCsvRecord, FollowsTheStrictDialect) {
  for (const CsvCase& c : kCsvCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto got = cli::ReadCsvRecord(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.fields);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ReadCsvRecord, HugeInputStaysLinear) {
  std::string input(1 << 20, 'a');
  // The comma at index 524288 splits 1048576 bytes into fields of 524288 and 524287; their sum is
  // one short because the separator is dropped.
  input[input.size() / 2] = ',';
  auto got = cli::ReadCsvRecord(input);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].size() + (*got)[1].size(), input.size() - 1);
}

TEST(WriteCsvRecord, QuotesOnlyWhereNeededAndRoundTrips) {
  const std::vector<std::string> fields = {"a", "", "b,c", "d\"e", " lead", "x\ny", "\\."};
  const std::string text = cli::WriteCsvRecord(fields);
  // The empty field is written bare and survives the round trip because commas surround it.
  EXPECT_EQ(text, "a,,\"b,c\",\"d\"\"e\",\" lead\",\"x\ny\",\"\\.\"");
  auto back = cli::ReadCsvRecord(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, fields);
}

}  // namespace

/*
 * Pins down when a stored text passes through unchanged and what it looks like once it must be
 * quoted. Each row pairs an input with the exact expected output, and a single parameterized test
 * compares them. The rows cover the edges of the control ranges, characters that look special but
 * must stay, and several kinds of malformed UTF-8.
 */
#include "helpers/printable.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

// The name becomes part of the gtest name, so it must be unique and hold only letters, digits and
// underscores.
struct PrintableCase {
  const char* name;
  // A view carries its own length, which the "nul" row needs: its three bytes would end after "a"
  // if measured as a C string.
  std::string_view in;
  std::string_view out;
};

class PrintableTest : public ::testing::TestWithParam<PrintableCase> {};

// One offending character changes the form of the whole text: a, line feed, b becomes six
// characters, with outer quotes and a backslash followed by n. Quotes and backslashes alone do not
// trigger quoting, but are escaped once something else does.
TEST_P(PrintableTest, EscapesOnlyControlsAndInvalidUTF8) {
  EXPECT_EQ(helpers::Printable(GetParam().in), GetParam().out);
}

// U+2028 is "\xe2\x80\xa8", U+2029 "\xe2\x80\xa9", U+0085 (NEL, C1) "\xc2\x85",
// U+009F "\xc2\x9f", U+00A0 "\xc2\xa0", U+00AD "\xc2\xad", U+FEFF "\xef\xbb\xbf".
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTest,
    ::testing::Values(
        PrintableCase{"plain", "corp", "corp"}, PrintableCase{"empty", "", ""},
        PrintableCase{"quotes_and_backslash_alone", "Wiki \"prod\" \\ team", "Wiki \"prod\" \\ team"},
        PrintableCase{"non_ascii_letters", "Z\xc3\xbcrich", "Z\xc3\xbcrich"},
        PrintableCase{"line_separator", "a\xe2\x80\xa8z", "a\xe2\x80\xa8z"},
        PrintableCase{"paragraph_separator", "a\xe2\x80\xa9z", "a\xe2\x80\xa9z"},
        PrintableCase{"other_format_characters", "\xc2\xa0\xc2\xad\xef\xbb\xbfx", "\xc2\xa0\xc2\xad\xef\xbb\xbfx"},
        PrintableCase{"four_byte_character", "\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
        PrintableCase{"line_feed", "a\nb", "\"a\\nb\""}, PrintableCase{"tab", "a\tb", "\"a\\tb\""},
        PrintableCase{"nul", std::string_view("a\0b", 3), "\"a\\x00b\""},
        PrintableCase{"escape_sequence", "\x1b[2Jx", "\"\\x1b[2Jx\""}, PrintableCase{"del", "a\x7f", "\"a\\x7f\""},
        PrintableCase{"c1_next_line", "a\xc2\x85z", "\"a\\u0085z\""},
        PrintableCase{"c1_last", "\xc2\x9f", "\"\\u009f\""},
        PrintableCase{"c1_csi",
                      "\xc2\x9b"
                      "2J",
                      "\"\\u009b2J\""},
        PrintableCase{"invalid_byte", "bad\xff", "\"bad\\xff\""},
        PrintableCase{"truncated_sequence", "x\xe2\x80", "\"x\\xe2\\x80\""},
        PrintableCase{"overlong_encoding", "\xc0\xaf", "\"\\xc0\\xaf\""},
        PrintableCase{"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        // Once quoted, only the control, the quote and the backslash are
        // escaped: the separators and other characters stay as stored.
        PrintableCase{"quoted_keeps_the_rest", "\"\\\xe2\x80\xa8\xc3\xbc\n", "\"\\\"\\\\\xe2\x80\xa8\xc3\xbc\\n\""}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) { return std::string(info.param.name); });

}  // namespace

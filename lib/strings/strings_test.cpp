/*
 * Checks the text helpers against literal inputs and expected results, mostly through tables
 * walked by one loop that names the failing row. Bytes outside ASCII are spelled as hex escapes,
 * so the exact sequence under test is visible. Inputs with an embedded NUL need the `sv` suffix or
 * an explicit length, because a plain literal turned into a string_view ends at its first NUL. The
 * decoding table drives both DecodeRune and ValidUTF8, which holds the two to one definition of
 * validity.
 */
#include "strings/strings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace strings {
namespace {

using namespace std::string_view_literals;

TEST(EqualFold, AsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  static constexpr Case kCases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"urn:UUID:", "urn:uuid:", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},                // so do 0x5B and 0x7B
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
      {"a\0b"sv, "A\0B"sv, true},
  };
  for (const Case& c : kCases) {
    // Both argument orders run, so a row with unequal lengths such as "abc" and "ab" has the
    // shorter text on each side once.
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  // Evaluated by the compiler: the build breaks if EqualFold stops being usable in constant
  // expressions.
  static_assert(EqualFold("GET", "get"));
}

TEST(ToLowerAscii, LeavesOtherBytes) {
  // '@' (0x40) and '[' (0x5B) are the neighbours of 'A' and 'Z', so a range check that is off by
  // one at either end shows here.
  EXPECT_EQ(ToLowerAscii("HeLLo-World_@[Z]"), "hello-world_@[z]");
  EXPECT_EQ(ToLowerAscii("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  EXPECT_EQ(ToLowerAscii(""), "");
}

TEST(Trim, Cutsets) {
  EXPECT_EQ(Trim(" \ta b\t ", " \t"), "a b");
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(TrimLeft("  x  ", " "), "x  ");
  EXPECT_EQ(TrimRight("  x  ", " "), "  x");
  // The cutset is a set of bytes, not a suffix: its order and its unused '\t' make no difference.
  EXPECT_EQ(TrimRight("v \r\n", " \t\r\n"), "v");
  // With an empty cutset no byte is trimmable, so the first and last bytes kept are those of the
  // input.
  EXPECT_EQ(Trim("xx", ""), "xx");
}

// Whole elements only, byte for byte: a prefix, a case variant or an
// embedded NUL is another string.
TEST(Contains, MatchesWholeElementsExactly) {
  const std::vector<std::string> scopes = {"openid", "email", std::string("a\0b", 3), ""};
  EXPECT_TRUE(Contains(scopes, "openid"));
  EXPECT_TRUE(Contains(scopes, "email"));
  EXPECT_TRUE(Contains(scopes, "a\0b"sv));
  // Found only because the list has an empty element; the empty list below does not contain "".
  EXPECT_TRUE(Contains(scopes, ""));
  EXPECT_FALSE(Contains(scopes, "open"));
  EXPECT_FALSE(Contains(scopes, "OpenID"));
  EXPECT_FALSE(Contains(scopes, "a"));
  EXPECT_FALSE(Contains({}, ""));
}

TEST(DecodeRune, ValidityBoundaries) {
  struct Case {
    std::string_view name;
    std::string_view text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // The rows sit on either side of each limit. The overlong ones spell U+007F in two bytes, U+07FF
  // in three and U+FFFF in four, each one below the smallest value allowed at that length; F4 90
  // 80 80 would be 0x110000. SurrogateLow and SurrogateHigh are the ends of the range, U+D800 and
  // U+DFFF, not the UTF-16 halves of those names.
  static constexpr Case kCases[] = {
      {"Ascii", "a", U'a', 1, true},
      {"Nul", "\0"sv, 0, 1, true},
      {"TwoBytesSmallest", "\xc2\x80", 0x80, 2, true},
      {"ThreeBytesSmallest", "\xe0\xa0\x80", 0x800, 3, true},
      {"BeforeSurrogates", "\xed\x9f\xbf", 0xD7FF, 3, true},
      {"AfterSurrogates", "\xee\x80\x80", 0xE000, 3, true},
      {"FourBytesSmallest", "\xf0\x90\x80\x80", 0x10000, 4, true},
      {"Largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"OverlongTwo", "\xc1\xbf", kReplacementChar, 1, false},
      {"OverlongThree", "\xe0\x9f\xbf", kReplacementChar, 1, false},
      {"OverlongFour", "\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},
      {"SurrogateLow", "\xed\xa0\x80", kReplacementChar, 1, false},
      {"SurrogateHigh", "\xed\xbf\xbf", kReplacementChar, 1, false},
      {"AboveMax", "\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"LeadF5", "\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"LeadFF", "\xff", kReplacementChar, 1, false},
      {"LoneContinuation", "\x80", kReplacementChar, 1, false},
      {"Truncated", "\xe2\x82", kReplacementChar, 1, false},
      {"BadContinuation", "\xe2\x28\xa1", kReplacementChar, 1, false},
      {"Empty", "", kReplacementChar, 0, false},
  };
  for (const Case& c : kCases) {
    const Rune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.code_point, c.code_point) << c.name;
    EXPECT_EQ(r.length, c.length) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
    // Empty text is the exception: DecodeRune has nothing to decode and reports invalid, yet an
    // empty string is valid UTF-8.
    EXPECT_EQ(ValidUTF8(c.text), c.valid || c.text.empty()) << c.name;
  }
}

TEST(DecodeRune, AtOffset) {
  const std::string_view s = "a\xe2\x82\xac";  // "a€"
  EXPECT_EQ(DecodeRune(s, 1).code_point, 0x20AC);
  EXPECT_EQ(DecodeRune(s, 1).length, 3u);
  EXPECT_FALSE(DecodeRune(s, 2).valid);  // a continuation byte on its own
  // The text has four bytes, so 4 is its end and 99 lies beyond it. Both give length 0, so a loop
  // stepping by `length` must stop on the position itself.
  EXPECT_EQ(DecodeRune(s, 4).length, 0u);
  EXPECT_EQ(DecodeRune(s, 99).length, 0u);
  EXPECT_TRUE(ValidUTF8(s));
  EXPECT_FALSE(ValidUTF8("ok\xc0"));
}

TEST(AppendJSONString, Variants) {
  struct Case {
    std::string_view name;
    std::string_view text;
    JSONStringOptions options;
    std::string_view want;
  };
  constexpr JSONStringOptions kPlain{};
  constexpr JSONStringOptions kHTML{.escape_html = true};
  constexpr JSONStringOptions kHTMLDel{.escape_html = true, .escape_del = true};
  static const Case kCases[] = {
      {"Empty", "", kPlain, R"("")"},
      {"QuoteBackslash", "a\"b\\c", kPlain, R"("a\"b\\c")"},
      {"ShortForms", "\n\r\t", kPlain, R"("\n\r\t")"},
      {"OtherControls", "\b\f\x01\x1f"sv, kPlain, R"("\u0008\u000c\u0001\u001f")"},
      {"Nul", "a\0b"sv, kPlain, R"("a\u0000b")"},
      {"SlashKept", "a/b", kPlain, R"("a/b")"},
      {"HtmlKeptPlain", "<a>&", kPlain, R"("<a>&")"},
      {"HtmlEscaped", "<a>&", kHTML, R"("\u003ca\u003e\u0026")"},
      {"SeparatorsKeptPlain", "\xe2\x80\xa8\xe2\x80\xa9", kPlain, "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"SeparatorsEscaped", "\xe2\x80\xa8\xe2\x80\xa9", kHTML, R"("\u2028\u2029")"},
      {"DelKept", "\x7f", kHTML, "\"\x7f\""},
      {"DelEscaped", "\x7f", kHTMLDel, R"("\u007f")"},
      {"Utf8Kept", "\xc3\xa9\xf0\x9f\x98\x80", kHTMLDel, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"InvalidByteReplaced", "a\xffz", kPlain, R"("a\ufffdz")"},
      {"TruncatedReplacedBytewise", "\xe2\x82", kHTML, R"("\ufffd\ufffd")"},
      {"SurrogateReplacedBytewise", "\xed\xa0\x80", kPlain, R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : kCases) {
    // Starting from non-empty text shows that the literal is appended and what `out` already held
    // survives.
    std::string out = "x";
    AppendJSONString(out, c.text, c.options);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace strings

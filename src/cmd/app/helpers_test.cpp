/*
 * Tests how a client ID or secret is filled in and how property lines are laid out. A table drives
 * generateSecret through string streams with a counting stub generator, then compares the answer,
 * the generator calls, the prompt and the input left unread. Separate tests cover a stream that is
 * already bad, a generator that fails and the overload that supplies its own generator. Expected
 * property lines are compared in full, tabs and line feed included.
 */
#include "cmd/app/helpers.hpp"

#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace cmd::app {
namespace {

// Spelled out in full for the name "client ID", which the table test passes, so a change of
// wording in generateSecret has to be repeated here.
constexpr std::string_view kPrompt = "Enter value for client ID, use an empty value to automatically generate it.\n";

// A generator that answers a fixed text and counts its calls.
struct FixedHex {
  // Two characters per byte, as in hexadecimal: the request for 32 bytes gives 64 letters, so a
  // wrong byte count shows up as a wrong length.
  errors::Result<std::string> operator()(std::size_t n) {
    ++*calls;
    return std::string(2 * n, 'a');
  }
  // A pointer, because std::function stores its own copy of this object and a count kept by value
  // would be lost with that copy. The counter must outlive the call.
  int* calls;
};

struct Case {
  std::string_view name;
  bool interactive;
  std::string_view current;
  std::string_view input;
  std::string_view want;  // "GEN" for the generated value
  bool prompted;
  std::string_view left_in_input;  // what a following read would see
};

constexpr Case kCases[] = {
    {"given value wins", false, "mine", "", "mine", false, ""},
    {"given value wins without prompt", true, "mine", "typed\n", "mine", false, "typed\n"},
    {"not interactive generates", false, "", "typed\n", "GEN", false, "typed\n"},
    {"typed word", true, "", "typed\n", "typed", true, ""},
    {"first of two words", true, "", "first second\nnext\n", "first", true, "next\n"},
    {"leading blanks skipped", true, "", " \t first\tsecond\n", "first", true, ""},
    {"carriage return is a blank", true, "", "word\r\n", "word", true, ""},
    {"empty line generates", true, "", "\nnext\n", "GEN", true, "next\n"},
    {"blank line generates", true, "", "   \t\n", "GEN", true, ""},
    {"end of input generates", true, "", "", "GEN", true, ""},
    {"last line without line feed", true, "", "partial", "partial", true, ""},
};

TEST(generateSecret, FollowsTheFillingRule) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::istringstream in{std::string(c.input)};
    std::ostringstream out;
    auto value = generateSecret(c.interactive, c.current, "client ID", in, out, FixedHex{&calls});
    ASSERT_TRUE(value);
    const bool generated = c.want == "GEN";
    EXPECT_EQ(*value, generated ? std::string(64, 'a') : std::string(c.want));
    EXPECT_EQ(calls, generated ? 1 : 0);
    EXPECT_EQ(out.str(), c.prompted ? kPrompt : "");
    // Reads straight from the stream buffer, which still works after getline has set eofbit or
    // failbit. For "first second\nnext\n" it finds "next\n", proving that the rest of the first
    // line was dropped.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.left_in_input);
  }
}

TEST(generateSecret, ReadErrorGenerates) {
  std::istringstream in("typed\n");
  // With badbit set, getline extracts nothing, so the waiting word is not taken and the generator
  // is used.
  in.setstate(std::ios::badbit);
  std::ostringstream out;
  int calls = 0;
  auto value = generateSecret(true, "", "client secret", in, out, FixedHex{&calls});
  ASSERT_TRUE(value);
  EXPECT_EQ(calls, 1);
}

constexpr errors::Sentinel kNoEntropy{"failed to read from random generator (0/32)"};

TEST(generateSecret, GeneratorFailureNamesTheValue) {
  std::istringstream in;
  std::ostringstream out;
  auto value = generateSecret(false, "", "client secret", in, out,
                              [](std::size_t) -> errors::Result<std::string> { return errors::Fail(kNoEntropy); });
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "failed to generate client secret: failed to read from random generator (0/32)");
  // The added prefix must not hide the cause: callers can still match the sentinel.
  EXPECT_TRUE(errors::Is(value.error(), kNoEntropy));
}

TEST(generateSecret, DefaultGeneratorGivesSixtyFourHexDigits) {
  std::istringstream in;
  std::ostringstream out;
  auto value = generateSecret(false, "", "client ID", in, out);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 64u);
  EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(printProperty, WritesIndentDashKeyAndValue) {
  const struct {
    std::string_view key, value;
    int indent;
    std::string_view want;
  } cases[] = {
      {"Name", "App", 1, "\t- Name: App\n"},
      {"Redirect URIs", "", 1, "\t- Redirect URIs: \n"},
      {"", "https://a/cb", 2, "\t\t- https://a/cb\n"},
      {"", "", 0, "- \n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    printProperty(out, c.key, c.value, c.indent);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace cmd::app

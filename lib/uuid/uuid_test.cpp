/*
 * Exercises UUID parsing, printing, ordering, hashing and random generation through the public
 * functions. A parameterised table feeds Parse with accepted and refused texts, and accepted ones
 * must all print as the same canonical string. The remaining tests check the nil value, the bits
 * that NewRandom fixes, and construction from raw bytes. The last one forks, to show that parent
 * and child do not draw from the same buffered random bytes.
 */
#include "uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <unordered_set>

#include "errors/testing.hpp"

namespace {

constexpr std::string_view kCanonical = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

struct ParseCase {
  std::string_view name;
  std::string_view input;
  std::string_view want_error;  // empty: parses to kCanonical
};

// Parse picks the form by byte length alone, which explains the less obvious rows.
// "length_counts_bytes" is 35 characters plus one two-byte character, so 37 is reported.
// "bare_with_hyphens_36" has 32 digits and four hyphens, is taken for the canonical form, and
// fails because position 8 holds a digit. With 38 bytes the outer two are not looked at, so x and
// y pass as well as braces.
constexpr ParseCase kParseCases[] = {
    {"canonical", "f47ac10b-58cc-4372-a567-0e02b2c3d479", ""},
    {"upper_case", "F47AC10B-58CC-4372-A567-0E02B2C3D479", ""},
    {"mixed_case", "f47AC10b-58cC-4372-a567-0E02b2c3D479", ""},
    {"bare_digits", "f47ac10b58cc4372a5670e02b2c3d479", ""},
    {"bare_upper", "F47AC10B58CC4372A5670E02B2C3D479", ""},
    {"braces", "{f47ac10b-58cc-4372-a567-0e02b2c3d479}", ""},
    {"any_outer_chars", "xf47ac10b-58cc-4372-a567-0e02b2c3d479y", ""},
    {"urn", "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", ""},
    {"urn_upper", "URN:UUID:F47AC10B-58CC-4372-A567-0E02B2C3D479", ""},
    {"urn_mixed", "Urn:Uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", ""},
    {"empty", "", "invalid UUID length: 0"},
    {"too_short", "f47ac10b-58cc-4372-a567-0e02b2c3d47", "invalid UUID length: 35"},
    {"too_long", "f47ac10b-58cc-4372-a567-0e02b2c3d4790", "invalid UUID length: 37"},
    {"bare_31", "f47ac10b58cc4372a5670e02b2c3d47", "invalid UUID length: 31"},
    {"length_counts_bytes", "f47ac10b-58cc-4372-a567-0e02b2c3d47\xc3\xa9", "invalid UUID length: 37"},
    {"bad_digit", "g47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
    {"bad_last_digit", "f47ac10b-58cc-4372-a567-0e02b2c3d47z", "invalid UUID format"},
    {"hyphen_moved", "f47ac10b5-8cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
    {"hyphens_replaced", "f47ac10b_58cc_4372_a567_0e02b2c3d479", "invalid UUID format"},
    {"bare_bad_digit", "f47ac10b58cc4372a5670e02b2c3d47-", "invalid UUID format"},
    {"braces_bad_inside", "{f47ac10b-58cc-4372-a567-0e02b2c3d47g}", "invalid UUID format"},
    {"urn_wrong_prefix", "urn:uuix:f47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid urn prefix: \"urn:uuix:\""},
    {"urn_prefix_escaped", "urn\tuuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid urn prefix: \"urn\\tuuid:\""},
    {"urn_bad_body", "urn:uuid:f47ac10b-58cc-4372-a567+0e02b2c3d479", "invalid UUID format"},
    {"bare_with_hyphens_36", "f47ac10b58cc4372a5670e02b2c3d479----", "invalid UUID format"},
};

class UUIDParseTest : public testing::TestWithParam<ParseCase> {};

// Whatever form was accepted, the printed text must equal kCanonical, which also proves that
// upper-case digits are folded to lower case.
TEST_P(UUIDParseTest, AcceptsOrRejects) {
  const ParseCase& c = GetParam();
  auto got = uuid::Parse(c.input);
  if (c.want_error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->String(), kCanonical);
  } else {
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Text(), c.want_error);
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Forms, UUIDParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Callers can recognise this failure with errors::Is instead of comparing the text.
TEST(UUID, InvalidFormatIsTheSentinel) {
  auto got = uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d47z");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), uuid::ErrInvalidFormat));
}

TEST(UUID, NilIsDefaultAndPrintsZeros) {
  uuid::UUID nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fmt::format("{}", nil), "00000000-0000-0000-0000-000000000000");
  auto parsed = uuid::Parse("00000000000000000000000000000000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsNil());
}

// One 512-byte block yields 32 UUIDs, so 1000 draws force the random buffer to refill about 31
// times; a slip in its position would show up here as duplicates.
TEST(UUID, NewRandomIsVersion4AndUnique) {
  std::unordered_set<uuid::UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = uuid::NewRandom();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->Version(), 4);
    // The mask keeps the top two bits of byte 8, which must be 10; the six below them stay random.
    EXPECT_EQ(id->Bytes()[8] & 0xC0, 0x80) << "RFC 4122 variant bits";
    const std::string text = id->String();
    EXPECT_EQ(text.size(), 36u);
    // The version digit is the high half of byte 6: twelve digits and two hyphens come before it,
    // which puts it at index 14.
    EXPECT_EQ(text[14], '4');
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    auto back = uuid::Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *id);
    EXPECT_TRUE(seen.insert(*id).second) << "duplicate " << text;
  }
}

// Comparison starts at the first byte, so 0x10 there outweighs anything in the last byte. The set
// is filled out of order to show that it sorts by the same rule.
TEST(UUID, OrderFollowsBytes) {
  auto a = uuid::Parse("00000000-0000-0000-0000-000000000001").value();
  auto b = uuid::Parse("00000000-0000-0000-0000-000000000002").value();
  auto c = uuid::Parse("10000000-0000-0000-0000-000000000000").value();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(a, b);
  std::set<uuid::UUID> ordered{c, a, b};
  EXPECT_EQ(*ordered.begin(), a);
  // The two differ only in their last byte. The hash xors that in and multiplies by an odd number,
  // which keeps different 64-bit values different.
  EXPECT_NE(std::hash<uuid::UUID>{}(a), std::hash<uuid::UUID>{}(b));
}

TEST(UUID, FromBytes) {
  const std::uint8_t raw[16] = {0xf4, 0x7a, 0xc1, 0x0b, 0x58, 0xcc, 0x43, 0x72,
                                0xa5, 0x67, 0x0e, 0x02, 0xb2, 0xc3, 0xd4, 0x79};
  auto id = uuid::FromBytes(raw);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), kCanonical);

  // The span is one byte short of the array; the size must be exactly 16, with no padding of
  // shorter input.
  auto short_blob = uuid::FromBytes(std::span<const std::uint8_t>(raw, 15));
  ASSERT_FALSE(short_blob.has_value());
  EXPECT_EQ(short_blob.error().Text(), "invalid UUID length: 15");
}

}  // namespace

namespace {

// fork copies the parent's thread-local buffer along with its read position. Without the
// generation counter that the fork handler bumps, both processes would take the same next 16
// bytes. The first draw has to come before the fork, since it both fills the buffer and registers
// that handler.
TEST(UUIDRandom, ForkedChildDrawsFreshBytes) {
  // Prime this thread's buffer, then compare what parent and child draw next.
  ASSERT_TRUE(uuid::NewRandom().has_value());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither returns into the test runner nor runs exit
  // handlers and flushes output inherited from the parent.
  if (pid == 0) {
    const auto id = uuid::NewRandom();
    if (!id) _exit(1);
    const auto chars = id->Chars();
    _exit(write(fds[1], chars.data(), chars.size()) == static_cast<ssize_t>(chars.size()) ? 0 : 1);
  }
  // Only the child writes: a child that fails ends the read instead of
  // leaving it waiting.
  close(fds[1]);
  const auto mine = uuid::NewRandom();
  std::array<char, 36> theirs{};
  // 36 bytes are well within what a pipe writes in one piece, so a single read returns the whole
  // text, or 0 if the child ended without writing.
  const ssize_t got = read(fds[0], theirs.data(), theirs.size());
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  // The checks wait until the child is reaped and the descriptor closed, because a failed ASSERT
  // returns from the test at once.
  ASSERT_EQ(got, 36);
  ASSERT_THAT(mine, errors::testing::IsOk());
  EXPECT_NE(std::string(theirs.data(), 36), mine->String());
}

}  // namespace

/*
 * Checks ParseRange against a table of headers and against random input, and pins the texts of its
 * errors and of ContentRange. The table demands exact ranges or a particular sentinel, while the
 * random test only demands that whatever is accepted lies inside the content.
 */
#include "http/range.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// A null err means that parsing must succeed and give `want`; otherwise `want` is ignored.
struct RangeCase {
  std::string header;
  std::int64_t size;
  std::vector<ByteRange> want;
  const errors::Sentinel* err = nullptr;
};

TEST(ParseRange, Cases) {
  // Ranges are {start, length}, while the header gives inclusive ends: "bytes=5-100" of 10 bytes
  // is clipped to 5-9, hence {5, 5}.
  const RangeCase cases[] = {
      {"", 10, {}},
      {"bytes=0-4", 10, {{0, 5}}},
      {"bytes=2-", 10, {{2, 8}}},
      {"bytes=-3", 10, {{7, 3}}},
      {"bytes=-30", 10, {{0, 10}}},
      {"bytes=5-100", 10, {{5, 5}}},
      {"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}},
      {"bytes= 1-2 , 4-5 ,", 10, {{1, 2}, {4, 2}}},
      {"Bytes=0-1", 10, {{0, 2}}},
      {"bytes=10-20,0-1", 10, {{0, 2}}},  // the one that misses is left out
      {"bytes=", 10, {}},
      {"items=0-5", 10, {}},  // unknown unit: ignored
      {"bytes=10-", 10, {}, &ErrNoOverlap},
      {"bytes=10-20,30-", 10, {}, &ErrNoOverlap},
      {"bytes=-0", 10, {}, &ErrNoOverlap},
      {"bytes=0-5", 0, {}},  // an empty body is sent whole
      {"bytes=-5", 0, {}},
      {"bytes=5-2", 10, {}, &ErrInvalidRange},
      {"bytes=a-b", 10, {}, &ErrInvalidRange},
      {"bytes=1", 10, {}, &ErrInvalidRange},
      {"bytes=-", 10, {}, &ErrInvalidRange},
      {"bytes=+1-2", 10, {}, &ErrInvalidRange},
      {"bytes=--1", 10, {}, &ErrInvalidRange},
      {"bytes=99999999999999999999-", 10, {}, &ErrInvalidRange},
      {"bytes", 10, {}, &ErrInvalidRange},
  };
  for (const RangeCase& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.header;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.header << ": " << got.error().Text();
    } else {
      // An ASSERT, not an EXPECT, because the next check dereferences the result.
      ASSERT_TRUE(got) << c.header << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

TEST(ParseRange, ErrorTexts) {
  EXPECT_EQ(errors::Error(ErrInvalidRange).Text(), "invalid range");
  EXPECT_EQ(errors::Error(ErrNoOverlap).Text(), "invalid range: failed to overlap");
  // The last byte is inclusive: 5 + 5 - 1 = 9.
  EXPECT_EQ((ByteRange{5, 5}).ContentRange(10), "bytes 5-9/10");
}

// Random headers: never a crash, and every range returned lies inside the
// content.
TEST(ParseRange, Fuzz) {
  // The fixed seed yields the same headers on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::string alphabet = "bytes=0123456789-, \t*;xB";
  for (int i = 0; i < 20000; ++i) {
    // About half the headers start with a valid unit; purely random text would seldom get as far
    // as the range list.
    std::string header = rng() % 2 ? "bytes=" : "";
    const std::size_t len = rng() % 24;
    for (std::size_t j = 0; j < len; ++j) header.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 10 == 0) header.push_back(static_cast<char>(rng() % 256));
    // Sizes run from 0 to 49, so the empty body is covered too.
    const std::int64_t size = static_cast<std::int64_t>(rng() % 50);
    auto got = ParseRange(header, size);
    if (!got) continue;
    for (const ByteRange& r : *got) {
      EXPECT_GE(r.start, 0) << header;
      EXPECT_GT(r.length, 0) << header;
      EXPECT_LE(r.start + r.length, size) << header;
    }
  }
}

}  // namespace
}  // namespace http

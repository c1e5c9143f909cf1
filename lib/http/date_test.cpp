/*
 * Tests HTTP date formatting, parsing of the three layouts, rejection of malformed text, and the
 * round trip between both functions.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::chrono;

TEST(HTTPDate, FormatsIMFFixdate) {
  // The 999 milliseconds must be dropped, not rounded up to second 38.
  TimePoint t = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37) + milliseconds(999);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(TimePoint{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
  const TimePoint want = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // The 31 Feb and 25:49:37 entries fit the layout and fail only in the range checks; the others
  // fail while scanning.
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(HTTPDate, RoundTrips) {
  // Whole seconds only, because formatting would lose a fraction.
  TimePoint t = sys_days(year(2024) / October / 6) + hours(9) + minutes(28) + seconds(26);
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
}

}  // namespace
}  // namespace http

/*
 * Pins down key canonicalization, the order and case rules of Header, and token matching in comma
 * lists. The Header test runs one object through a sequence of edits, so each check depends on the
 * steps before it.
 */
#include "http/header.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    std::string in, want;
  };
  // Doubled dashes each raise the letter that follows, and one invalid byte leaves the whole key
  // untouched.
  for (const Case& c : {Case{"content-type", "Content-Type"}, Case{"CONTENT-LENGTH", "Content-Length"},
                        Case{"x-forwarded-for", "X-Forwarded-For"}, Case{"etag", "Etag"},
                        Case{"www-authenticate", "Www-Authenticate"}, Case{"a--b", "A--B"},
                        // Not a token: left alone.
                        Case{"bad key", "bad key"}, Case{"x:y", "x:y"}, Case{"", ""}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(Header, CaseInsensitiveOrderedMultimap) {
  Header h;
  h.Add("x-b", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("X-B", "2");
  EXPECT_EQ(h.Get("x-B"), "1");
  EXPECT_EQ(h.Values("X-b"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));

  // Set keeps the place of the first field and drops the others.
  h.Set("X-B", "3");
  // Three fields become two: "3" takes the slot of "1", and "2" is gone.
  std::vector<Header::Field> want = {{"X-B", "3"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(std::vector<Header::Field>(h.begin(), h.end()), want);

  h.Set("new-one", "v");
  EXPECT_EQ((h.end() - 1)->first, "New-One");
  h.Del("x-b");
  // Deleting an absent key changes nothing, so two fields remain.
  h.Del("absent");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "Content-Type");
}

TEST(HasToken, CommaLists) {
  EXPECT_TRUE(HasToken("close", "close"));
  EXPECT_TRUE(HasToken("Keep-Alive, Upgrade", "keep-alive"));
  EXPECT_TRUE(HasToken(" foo ,\tUpgrade ", "upgrade"));
  // Items must match whole; a shared prefix is not enough.
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("", "close"));
  EXPECT_FALSE(HasToken("keep-alive", "close"));
}

}  // namespace
}  // namespace http

/*
 * Checks how forms are parsed and when a parse is reused. The first tests hand temporary requests
 * to ParseForm, which works because it returns a copy of the values. The later ones keep a request
 * alive, since Form returns a pointer into the cache on it, then change the request and read the
 * form again.
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

namespace {

http::Request MakeRequest(std::string method, std::string query, std::string content_type, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.url.raw_query = std::move(query);
  // An empty content type leaves the field out altogether instead of storing an empty one.
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
  auto form = http::ParseForm(
      MakeRequest("POST", "a=q&b=2", "application/x-www-form-urlencoded; charset=utf-8", "a=body&c=%20x"));
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->Get("a"), "body");
  // Both values of "a" survive the merge; the body's is merely first, which is why Get returns it.
  EXPECT_EQ(form->GetAll("a"), (std::vector<std::string>{"body", "q"}));
  EXPECT_EQ(form->Get("c"), " x");
  EXPECT_EQ(form->Get("b"), "2");
}

TEST(ParseForm, BodyIsIgnoredForOtherMethodsAndTypes) {
  EXPECT_FALSE(http::ParseForm(MakeRequest("GET", "", "application/x-www-form-urlencoded", "a=1"))->Has("a"));
  EXPECT_FALSE(http::ParseForm(MakeRequest("POST", "", "application/json", "a=1"))->Has("a"));
  // Media types compare without regard to ASCII case, and PATCH counts as a form method.
  EXPECT_TRUE(http::ParseForm(MakeRequest("PATCH", "", "Application/X-WWW-Form-Urlencoded", "a=1"))->Has("a"));
}

TEST(ParseForm, MalformedEscapesAndOversizedBodiesFail) {
  EXPECT_FALSE(http::ParseForm(MakeRequest("GET", "a=%zz", "", "")).has_value());
  // The escape is cut short by the end of the body, where the query above has two digits that are
  // not hex.
  EXPECT_FALSE(http::ParseForm(MakeRequest("POST", "", "application/x-www-form-urlencoded", "a=%")).has_value());
  // One byte over the limit, 10485761 in all, and free of escapes, so size is the only reason to
  // fail.
  auto big = http::ParseForm(
      MakeRequest("POST", "", "application/x-www-form-urlencoded", std::string(http::kMaxFormBodyBytes + 1, 'a')));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(errors::Is(big.error(), http::ErrFormBodyTooLarge));
}

}  // namespace

namespace {

// The form is parsed once per request and parsed again when what it was
// made from changes.
TEST(ParseForm, ParsedOnceUntilTheRequestChanges) {
  struct Case {
    const char* name;
    void (*change)(http::Request&);
    const char* want_a;
  };
  // Each change runs after the form was cached from body a=body and query a=q. A new query still
  // yields "body" because the body's pair comes first; a GET or a text/plain body leaves only the
  // query's "q".
  const Case cases[] = {
      {"unchanged", [](http::Request&) {}, "body"},
      {"new body", [](http::Request& r) { r.body = "a=other"; }, "other"},
      {"new query", [](http::Request& r) { r.url.raw_query = "a=q2"; }, "body"},
      {"new method", [](http::Request& r) { r.method = "GET"; }, "q"},
      {"new content type", [](http::Request& r) { r.header.Set("Content-Type", "text/plain"); }, "q"},
      {"reset",
       [](http::Request& r) {
         // An in-place write keeps the body's storage and length, so the cache would still match
         // and answer "body" without the reset.
         r.body[2] = 'B';
         r.ResetForm();
       },
       "Body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = MakeRequest("POST", "a=q", "application/x-www-form-urlencoded", "a=body");
    auto first = http::Form(r);
    ASSERT_TRUE(first.has_value());
    auto same = http::Form(r);
    ASSERT_TRUE(same.has_value());
    // Compares addresses, not contents: equal pointers mean both calls read the same cache entry.
    EXPECT_EQ(*first, *same);  // no second parse
    c.change(r);
    auto after = http::ParseForm(r);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Get("a"), c.want_a);
  }
}

TEST(ParseForm, AFailureIsKeptWithItsIdentity) {
  http::Request r =
      MakeRequest("POST", "", "application/x-www-form-urlencoded", std::string(http::kMaxFormBodyBytes + 1, 'a'));
  // The second pass is answered from the cache, and the error must still match its sentinel there.
  for (int i = 0; i < 2; ++i) {
    auto form = http::Form(r);
    ASSERT_FALSE(form.has_value());
    EXPECT_TRUE(errors::Is(form.error(), http::ErrFormBodyTooLarge));
  }
  // The length drops to 3, so the kept failure no longer matches and the body is parsed afresh.
  r.body = "a=1";
  auto fixed = http::ParseForm(r);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->Get("a"), "1");
}

// A copy of a request parses its own form: the copy's body is other storage.
TEST(ParseForm, ACopyOfTheRequestIsParsedForItself) {
  http::Request r = MakeRequest("POST", "", "application/x-www-form-urlencoded", "a=1");
  ASSERT_TRUE(http::Form(r).has_value());
  http::Request copy = r;
  // Same length as the original, so only the differing storage address tells the two bodies apart.
  copy.body[2] = '2';
  auto form = http::ParseForm(copy);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->Get("a"), "2");
  EXPECT_EQ(http::ParseForm(r)->Get("a"), "1");
}

}  // namespace

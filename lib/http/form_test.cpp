#include "http/form.hpp"

#include <gtest/gtest.h>

namespace {

http::Request MakeRequest(std::string method, std::string query, std::string content_type, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.url.raw_query = std::move(query);
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
  auto form = http::ParseForm(
      MakeRequest("POST", "a=q&b=2", "application/x-www-form-urlencoded; charset=utf-8", "a=body&c=%20x"));
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->Get("a"), "body");
  EXPECT_EQ(form->GetAll("a"), (std::vector<std::string>{"body", "q"}));
  EXPECT_EQ(form->Get("c"), " x");
  EXPECT_EQ(form->Get("b"), "2");
}

TEST(ParseForm, BodyIsIgnoredForOtherMethodsAndTypes) {
  EXPECT_FALSE(http::ParseForm(MakeRequest("GET", "", "application/x-www-form-urlencoded", "a=1"))->Has("a"));
  EXPECT_FALSE(http::ParseForm(MakeRequest("POST", "", "application/json", "a=1"))->Has("a"));
  EXPECT_TRUE(http::ParseForm(MakeRequest("PATCH", "", "Application/X-WWW-Form-Urlencoded", "a=1"))->Has("a"));
}

TEST(ParseForm, MalformedEscapesAndOversizedBodiesFail) {
  EXPECT_FALSE(http::ParseForm(MakeRequest("GET", "a=%zz", "", "")).has_value());
  EXPECT_FALSE(http::ParseForm(MakeRequest("POST", "", "application/x-www-form-urlencoded", "a=%")).has_value());
  auto big = http::ParseForm(
      MakeRequest("POST", "", "application/x-www-form-urlencoded", std::string(http::kMaxFormBodyBytes + 1, 'a')));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(errors::Is(big.error(), http::ErrFormBodyTooLarge));
}

}  // namespace

/*
 * Pins down which message each bad issuer gets and how slashes are treated when an endpoint URL is
 * joined.
 */
#include "oidc/op/provider/issuer.hpp"

#include <gtest/gtest.h>

namespace oidc::op {
namespace {

TEST(IssuerTest, RulesInOrder) {
  struct Case {
    const char* issuer;
    bool allow_insecure;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"", true, "missing issuer"},
      {"http://[::1", true, "invalid url for issuer"},
      {"http://op.example/a b", true, "invalid url for issuer"},
      {"http://op.example/%zz", true, "invalid url for issuer"},
      {"localhost:5000", true, "host for issuer missing"},
      {"/relative", true, "host for issuer missing"},
      {"file:///etc", true, "host for issuer missing"},
      {"ftp://op.example", true, "scheme for issuer must be `https`"},
      {"ftp://op.example?x=1", true, "scheme for issuer must be `https`"},
      {"http://op.example", false, "scheme for issuer must be `https`"},
      {"http://op.example?a=b", true, "no fragments or query allowed for issuer"},
      {"https://op.example#frag", false, "no fragments or query allowed for issuer"},
      {"https://op.example/#", false, "no fragments or query allowed for issuer"},
      {"https://op.example?", false, nullptr},
      {"http://localhost:5000", true, nullptr},
      {"HTTPS://op.example/tenant/", false, nullptr},
      {"https://[::1]:8443", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    auto st = ValidateIssuer(c.issuer, c.allow_insecure);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // ASSERT leaves the test here, since a successful status has no error to read on the next
      // line.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(IssuerTest, EndpointURL) {
  EXPECT_EQ(EndpointURL("http://localhost:5000", "authorize"), "http://localhost:5000/authorize");
  EXPECT_EQ(EndpointURL("http://localhost:5000/", "authorize"), "http://localhost:5000/authorize");
  EXPECT_EQ(EndpointURL("http://localhost:5000//", "x"), "http://localhost:5000//x") << "only one slash goes";
  EXPECT_EQ(EndpointURL("https://op.example/t", "/device_authorization"), "https://op.example/t/device_authorization");
}

}  // namespace
}  // namespace oidc::op

/*
 * Feeds RedactRequestTarget a table of request targets and compares each result byte for byte, so
 * the cases fix both which values are replaced and that the text around them is copied unchanged.
 */
#include "helpers/redact.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace helpers {
namespace {

TEST(RedactRequestTarget, SecretValuesOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A value runs up to the next &, so in code=a=b&c=d the whole of a=b is replaced. A malformed
  // escape such as %zz does not stop the scan: the code=q after it is still replaced.
  const Case cases[] = {
      {"/", "/"},
      {"/authorize", "/authorize"},
      {"/?", "/?"},
      {"/callback?code=abc&state=s", "/callback?code=REDACTED&state=s"},
      {"/x?access_token=a&refresh_token=b&client_secret=c&id_token_hint=d&token=e",
       "/x?access_token=REDACTED&refresh_token=REDACTED&client_secret=REDACTED&id_token_hint=REDACTED&token=REDACTED"},
      {"/x?a=1&&code=%41%42&b", "/x?a=1&&code=REDACTED&b"},
      {"/x?code=", "/x?code="},  // nothing secret to hide
      {"/x?code", "/x?code"},    // no value at all
      {"/x?code=a=b&c=d", "/x?code=REDACTED&c=d"},
      {"/x?acc%65ss_token=t&x+y=1", "/x?acc%65ss_token=REDACTED&x+y=1"},  // name compared decoded
      {"/x?Code=k&codes=k&xcode=k&state=code%3Dk", "/x?Code=k&codes=k&xcode=k&state=code%3Dk"},
      {"/x?%zz=1&code=q", "/x?%zz=1&code=REDACTED"},
      {"http://op.example/token?token=t", "http://op.example/token?token=REDACTED"},
      {"/end_session?id_token_hint=eyJ.x.y&post_logout_redirect_uri=%2F",
       "/end_session?id_token_hint=REDACTED&post_logout_redirect_uri=%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactRequestTarget(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace helpers

/*
 * Pins down the integer grammar and the rules by which Load chooses names, falls back, stops and
 * reports. The ParseInt64 tests run tables of literals and compare values or sentinels. Most Load
 * tests send a fresh Outer through LoadOuter, which binds its members to descriptors and uses a
 * FromMap lookup, so they do not depend on the real environment. The last test alone touches the
 * process environment.
 */
#include "envload/envload.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct IntCase {
  std::string_view text;
  std::int64_t want;
};

// Covers each base in both prefix cases, underscores after a prefix, and both ends of the signed
// range. The minimum appears in decimal and hex because it takes its own return path in
// ParseInt64.
TEST(ParseInt64, AcceptsIntegerLiterals) {
  static constexpr IntCase kCases[] = {
      {"0", 0},
      {"5000", 5000},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0x1f90", 8080},
      {"0X1F90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000_000", 1000000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"0b_1_0", 2},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) {
    auto got = envload::ParseInt64(c.text);
    // Must be an ASSERT: it leaves the test before *got is read from a failed result. The message,
    // with its got.error(), is evaluated only on failure.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A leading zero means octal, so "08080" fails at the 8. The parser compares single bytes with
// ASCII ranges, hence blanks, a newline and a non-ASCII digit fail as well.
TEST(ParseInt64, RejectsMalformedLiterals) {
  static constexpr std::string_view kCases[] = {
      "",   "+",   "-",   " 1",  "1 ",  "08080",  "0x",    "0b",  "0o",  "0b2",  "0o8", "0xg", "1_",  "_1",  "1__0",
      "0_", "0x_", "--1", "+-1", "1e3", "5000.0", "0x1.0", "abc", "12a", "0x1_", "1._", "٣",   "1\n", "+_1", "0__7",
  };
  for (const auto text : kCases) {
    auto got = envload::ParseInt64(text);
    ASSERT_FALSE(got.has_value()) << "accepted " << text;
    EXPECT_TRUE(errors::Is(got.error(), envload::ErrSyntax)) << text << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text(), "invalid syntax");
  }
}

// Two different checks are exercised. "9223372036854775808" fits the unsigned magnitude and is
// refused by the signed limit, while "18446744073709551616" already overflows during accumulation.
TEST(ParseInt64, RejectsValuesOutsideTheSignedRange) {
  static constexpr std::string_view kCases[] = {
      "9223372036854775808", "-9223372036854775809", "18446744073709551615",       "18446744073709551616",
      "0x8000000000000000",  "0xffffffffffffffffff", "99999999999999999999999999",
  };
  for (const auto text : kCases) {
    auto got = envload::ParseInt64(text);
    ASSERT_FALSE(got.has_value()) << "accepted " << text;
    EXPECT_TRUE(errors::Is(got.error(), envload::ErrRange)) << text << ": " << got.error().Text();
  }
}

struct Inner {
  std::string mode = "disable";
  std::string ca;
};

// The members start with recognisable values, so a test can tell an untouched field from an
// assigned one.
struct Outer {
  std::string host = "0.0.0.0";
  std::int64_t port = 5000;
  std::string issuer = "http://localhost:5000";
  Inner inner;
};

// The descriptors refer to the members of `in`, so it has to outlive the returned vector's use in
// Load.
std::vector<envload::Field> InnerFields(Inner& in) {
  return {envload::Text("Mode", "SSL_MODE", in.mode), envload::Text("CaFile", "SSL_CA_FILE", in.ca)};
}

std::vector<envload::Field> OuterFields(Outer& out) {
  std::vector<envload::Field> fields;
  fields.push_back(envload::Text("Host", "SERVER_HOST", out.host));
  fields.push_back(envload::Int64("Port", "SERVER_PORT", out.port));
  // Left without a tag on purpose of the fallback tests: it is read as APP_ISSUER and has no
  // second name.
  fields.push_back(envload::Text("Issuer", "", out.issuer));
  fields.push_back(envload::Record("Inner", "", InnerFields(out.inner)));
  return fields;
}

errors::Status LoadOuter(Outer& out, std::map<std::string, std::string> vars) {
  // The prefix is lower case, so the expected APP_ names also show that it gets upper-cased. The
  // temporary descriptors and lookup live until Load returns.
  return envload::Load("app", OuterFields(out), envload::FromMap(std::move(vars)));
}

TEST(Load, NothingSetKeepsEveryValue) {
  Outer out;
  ASSERT_TRUE(LoadOuter(out, {}).has_value());
  EXPECT_EQ(out.host, "0.0.0.0");
  EXPECT_EQ(out.port, 5000);
  EXPECT_EQ(out.issuer, "http://localhost:5000");
  EXPECT_EQ(out.inner.mode, "disable");
}

TEST(Load, BuildsUpperCasePrefixedNamesAndNestedPrefixes) {
  Outer out;
  ASSERT_TRUE(LoadOuter(out, {{"APP_SERVER_HOST", "h"},
                              {"APP_SERVER_PORT", "0x10"},
                              {"APP_ISSUER", "https://id"},
                              {"APP_INNER_SSL_MODE", "require"},
                              {"APP_INNER_SSL_CA_FILE", "/ca"}})
                  .has_value());
  // "0x10" arrives as 16, showing that Load uses the full literal grammar and not just decimal
  // digits.
  EXPECT_EQ(out.host, "h");
  EXPECT_EQ(out.port, 16);
  EXPECT_EQ(out.issuer, "https://id");
  EXPECT_EQ(out.inner.mode, "require");
  EXPECT_EQ(out.inner.ca, "/ca");
}

TEST(Load, FallsBackToTheBareTagOnlyWhenThePrefixedNameIsUnset) {
  Outer out;
  ASSERT_TRUE(LoadOuter(out, {{"SERVER_HOST", "bare"}, {"SSL_MODE", "verify"}, {"ISSUER", "ignored"}}).has_value());
  EXPECT_EQ(out.host, "bare");
  // The bare tag of a nested field drops every prefix: SSL_MODE is enough, without APP_ or INNER_.
  EXPECT_EQ(out.inner.mode, "verify");
  EXPECT_EQ(out.issuer, "http://localhost:5000") << "an untagged field has no second name";

  Outer both;
  ASSERT_TRUE(LoadOuter(both, {{"SERVER_HOST", "bare"}, {"APP_SERVER_HOST", "prefixed"}}).has_value());
  EXPECT_EQ(both.host, "prefixed");
}

TEST(Load, EmptyValueCountsAsSet) {
  Outer out;
  ASSERT_TRUE(LoadOuter(out, {{"APP_SERVER_HOST", ""}, {"SERVER_HOST", "bare"}}).has_value());
  // The empty prefixed value wins over "bare", since the fallback asks whether the variable is set
  // and not whether it has text.
  EXPECT_EQ(out.host, "");

  Outer bad;
  // The same empty text is an error for an integer, because ParseInt64 needs at least one digit;
  // the default 5000 is not used in its place.
  auto st = LoadOuter(bad, {{"APP_SERVER_PORT", ""}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "envload: assigning APP_SERVER_PORT to Port: converting '' to type int64. details: invalid syntax");
}

TEST(Load, ErrorNamesThePrefixedVariableEvenForTheBareTag) {
  Outer out;
  // Only SERVER_PORT is set, yet the message expected below names APP_SERVER_PORT.
  auto st = LoadOuter(out, {{"SERVER_PORT", "08080"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "envload: assigning APP_SERVER_PORT to Port: converting '08080' to type int64. details: invalid syntax");
  EXPECT_TRUE(errors::Is(st.error(), envload::ErrSyntax));
}

TEST(Load, StopsAtTheFirstFailure) {
  Outer out;
  auto st = LoadOuter(
      out, {{"APP_SERVER_HOST", "first"}, {"APP_SERVER_PORT", "99999999999999999999"}, {"APP_ISSUER", "never"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "envload: assigning APP_SERVER_PORT to Port: converting '99999999999999999999' to type int64. details: "
            "value out of range");
  // Fields are handled in list order: Host comes before the failing Port and keeps its new value,
  // Issuer comes after it and is never read.
  EXPECT_EQ(out.host, "first");
  EXPECT_EQ(out.issuer, "http://localhost:5000");
}

TEST(Load, CustomConverterReasonIsKeptAndSecretValuesAreHidden) {
  static constexpr errors::Sentinel kBad{"not a colour"};
  std::string colour;
  std::vector<envload::Field> fields;
  // The return type is spelled out because Fail and Ok return different types, which a lambda
  // could not deduce by itself.
  fields.push_back(envload::Custom("Colour", "COLOUR", "Colour", [&](std::string_view v) -> errors::Status {
    if (v != "red") return errors::Fail(kBad);
    colour = v;
    return errors::Ok();
  }));
  // This converter rejects any input, so a load succeeds only while Key is unset. Secret() works
  // on an rvalue, here the temporary from Custom.
  fields.push_back(envload::Custom("Key", "KEY", "key", [](std::string_view) -> errors::Status {
                     return errors::Fail(kBad);
                   }).Secret());

  // COLOUR is found through its bare tag; neither X_KEY nor KEY is in the map, so the failing
  // converter is not called.
  auto ok = envload::Load("X", fields, envload::FromMap({{"COLOUR", "red"}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(colour, "red");

  auto bad = envload::Load("X", fields, envload::FromMap({{"X_COLOUR", "blue"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "envload: assigning X_COLOUR to Colour: converting 'blue' to type Colour. details: not a colour");
  // The message was rewritten by Load, but the sentinel is still reachable through the cause
  // chain.
  EXPECT_TRUE(errors::Is(bad.error(), kBad));

  auto secret = envload::Load("X", fields, envload::FromMap({{"KEY", "s3cr3t"}}));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Text(),
            "envload: assigning X_KEY to Key: converting '<hidden>' to type key. details: not a colour");
  // Guards the whole text, including the reason after "details: ", and not only the place where
  // "<hidden>" stands.
  EXPECT_EQ(secret.error().Text().find("s3cr3t"), std::string::npos);
}

TEST(Load, TaggedRecordExtendsThePrefixWithItsTagAndEmptyPrefixUsesBareNames) {
  Inner in;
  std::vector<envload::Field> fields;
  // The tag replaces the field name in the nested prefix: "App" and "tls" give APP_TLS, and
  // "Inner" does not appear.
  fields.push_back(envload::Record("Inner", "tls", InnerFields(in)));
  ASSERT_TRUE(envload::Load("App", fields, envload::FromMap({{"APP_TLS_SSL_MODE", "m"}})).has_value());
  EXPECT_EQ(in.mode, "m");

  Inner bare;
  // With an empty prefix no underscore is put in front, so the name is SSL_CA_FILE itself.
  ASSERT_TRUE(envload::Load("", InnerFields(bare), envload::FromMap({{"SSL_CA_FILE", "/x"}})).has_value());
  EXPECT_EQ(bare.ca, "/x");
}

TEST(Load, ProcessEnvironmentReadsGetenv) {
  // A name nothing else uses; set to the empty text it still counts as set.
  static constexpr const char* kName = "ENVLOAD_TEST_PROCESS_LOOKUP_4711";
  // Created before the variable changes: the same lookup must see both states below, as it calls
  // getenv anew on each use.
  const auto lookup = envload::ProcessEnvironment();
  ::unsetenv(kName);
  EXPECT_EQ(lookup(kName), std::nullopt);
  ASSERT_EQ(::setenv(kName, "", 1), 0);
  EXPECT_EQ(lookup(kName), std::optional<std::string>(""));
  ::unsetenv(kName);
}

}  // namespace

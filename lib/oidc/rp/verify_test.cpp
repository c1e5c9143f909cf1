// ID-token verification and the key-set cache, against a provider on the
// loopback fake server whose tokens are signed with freshly generated keys.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "oidc/rp/rp.hpp"
#include "oidc/rp/test_fakes.hpp"

namespace oidc::rp {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace json = boost::json;

using testing::FakeClock;
using testing::FakeProvider;
using testing::SigningKeys;

// 2023-11-14T22:13:20Z. The expired and issued-in-the-future cases spell out times derived from
// it, so changing it means changing their texts.
constexpr std::int64_t kNow = 1'700'000'000;
// Env::Claims hashes it into at_hash and Verify passes it by default, so an unedited token
// matches.
constexpr std::string_view kAccessToken = "at-0123456789";
// The expected nonce in VerifyTest::Verify and the nonce claim of an unedited token.
constexpr std::string_view kNonce = "n-0S6_WzA2Mj";

const SigningKeys& Keys() { return SigningKeys::Get(); }

// The RSA key names no algorithm where the others name ES256 and EdDSA, and it serves both RS256
// and PS256 tokens below. The rsa_other and p384 keys are left out, which the cases about foreign
// and missing keys rely on.
std::vector<jose::JWK> DefaultKeySet() {
  return {Keys().rsa.PublicJWK("rsa-1", ""), Keys().p256.PublicJWK("ec-1", "ES256"),
          Keys().ed25519.PublicJWK("ed-1", "EdDSA")};
}

// What a case needs to build its token.
struct Env {
  // Filled in by SetUp, because the fake provider's issuer is known only at run time.
  std::string issuer;
  std::int64_t now = kNow;

  // The claims of a good token for client-1, issued now, valid 10 minutes.
  [[nodiscard]] json::object Claims() const {
    // The at_hash is made for RS256. PS256 uses SHA-256 as well, so it fits there too; a case
    // signed with another algorithm sets its own or erases the claim.
    return json::object{
        {"iss", issuer},
        {"sub", "user-42"},
        {"aud", "client-1"},
        {"exp", now + 600},
        {"iat", now},
        {"nonce", kNonce},
        {"at_hash", jose::HalfHash(jose::Algorithm::kRS256, kAccessToken)},
    };
  }
  // Claims() changed by `edit`.
  [[nodiscard]] json::object Claims(const std::function<void(json::object&)>& edit) const {
    // Edits a fresh copy, so one case's change cannot reach another.
    json::object claims = Claims();
    edit(claims);
    return claims;
  }
};

// Keeps at_hash as given in `claims`, which suits Env::Claims because both use RS256. An empty
// `kid` is how the cases ask for a token that names no key.
std::string RS256(const json::object& claims, std::string_view kid = "rsa-1") {
  return testing::Sign(Keys().rsa, jose::Algorithm::kRS256, kid, claims);
}

// An HMAC-SHA256 token keyed with the bytes of the RSA key's modulus: what an
// attacker forges when a verifier lets the token choose HS256 and feeds it
// the public key as the secret.
std::string HS256WithModulus(const json::object& claims) {
  // The MAC made here is correct for this secret, so a refusal has to come from the algorithm
  // check and not from a bad signature.
  const jose::JWK jwk = Keys().rsa.PublicJWK("rsa-1", "");
  const auto modulus = jose::Base64URLDecode(jwk.params.at("n"));
  // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_TRUE(modulus.has_value());
  const json::object header{{"alg", "HS256"}, {"kid", "rsa-1"}, {"typ", "JWT"}};
  const std::string signing_input =
      jose::Base64URLEncode(json::serialize(header)) + "." + jose::Base64URLEncode(json::serialize(claims));
  // Sized for the longest digest OpenSSL has. HMAC stores the actual length in mac_len, 32 for
  // SHA-256, and only those bytes are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), modulus->data(), static_cast<int>(modulus->size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  return signing_input + "." + jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

// Each test gets its own provider, clock and relying party. Fetch counts therefore start at zero,
// and clock changes do not carry over to the next test.
class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::UnsetProxies();
    (void)Keys();
  }

  void SetUp() override {
    provider_.ServeKeys(DefaultKeySet());
    Options options;
    // Token times and the key set's refetch interval both follow this clock, so one Advance moves
    // both.
    options.clock = clock_.AsClock();
    options.endpoint_timeout = 5s;
    auto rp = provider_.NewRP(options);
    ASSERT_TRUE(rp.has_value()) << rp.error().Text();
    // The relying party can be built only once the provider is up, hence the optional. The
    // assertion above stops the test before an error result is dereferenced.
    rp_.emplace(std::move(*rp));
    env_.issuer = provider_.Issuer();
  }

  // Fixes the nonce and a context that is not cancelled. Tests that vary either call rp_ directly.
  [[nodiscard]] errors::Result<IDTokenClaims> Verify(const std::string& token,
                                                     std::string_view access_token = kAccessToken) const {
    return rp_->VerifyIDToken(context::Context::Background(), token, kNonce, access_token);
  }

  // Declared before rp_, as is the clock, so both outlive the relying party that was built from
  // them.
  FakeProvider provider_;
  FakeClock clock_{kNow};
  std::optional<RelyingParty> rp_;
  Env env_;
};

struct TokenCase {
  std::string name;
  // A function and not a finished string: the case table is built before any fixture exists, and
  // the token needs the issuer of the provider its test starts.
  std::function<std::string(const Env&)> token;
  const errors::Sentinel* want = nullptr;  // null: accepted
  // The exact error text, "{iss}" standing for the issuer; empty: only
  // the identity is checked.
  std::string want_text;
  // Empty turns the at_hash check off.
  std::string access_token = std::string(kAccessToken);
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

TokenCase Accept(std::string name, std::function<std::string(const Env&)> token,
                 std::string access_token = std::string(kAccessToken)) {
  return TokenCase{std::move(name), std::move(token), nullptr, "", std::move(access_token)};
}

// Stores the address of `want`, so the sentinel must outlive the table, as the namespace-scope
// constants do.
TokenCase Refuse(std::string name, std::function<std::string(const Env&)> token, const errors::Sentinel& want,
                 std::string want_text = "") {
  return TokenCase{std::move(name), std::move(token), &want, std::move(want_text), std::string(kAccessToken)};
}

// GoogleTest makes a new fixture for each parameter, so a case never sees keys cached by an
// earlier one.
class TokenCases : public VerifyTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenCases, Outcome) {
  const TokenCase& c = GetParam();
  const auto claims = Verify(c.token(env_), c.access_token);
  // An accepted token is checked by its subject alone here; AcceptedTokenYieldsItsClaims looks at
  // the other fields.
  if (c.want == nullptr) {
    ASSERT_TRUE(claims.has_value()) << claims.error().Text();
    EXPECT_EQ(claims->subject, "user-42");
    return;
  }
  ASSERT_FALSE(claims.has_value());
  // Checks the identity anywhere in the error chain, then the prefix that VerifyIDToken adds to
  // its failures, and the whole text only where the case gives one.
  EXPECT_TRUE(errors::Is(claims.error(), *c.want)) << claims.error().Text();
  EXPECT_THAT(claims.error().Text(), StartsWith("failed to verify id token: "));
  if (!c.want_text.empty()) {
    std::string want = c.want_text;
    // Replaces the first placeholder only; 5 is the length of "{iss}".
    if (const auto at = want.find("{iss}"); at != std::string::npos) want.replace(at, 5, env_.issuer);
    EXPECT_EQ(claims.error().Text(), want);
  }
}

// Most refusals change a single thing in an otherwise good token, so that the expected error can
// have no other cause. The group at the end breaks several things at once to pin down the order of
// the checks.
const TokenCase kTokenCases[] = {
    // Signatures of every family, with the key named by kid.
    Accept("GoodRS256", [](const Env& e) { return RS256(e.Claims()); }),
    Accept("GoodPS256",
           [](const Env& e) { return testing::Sign(Keys().rsa, jose::Algorithm::kPS256, "rsa-1", e.Claims()); }),
    Accept("GoodES256",
           [](const Env& e) {
             // The check hashes the access token with the ID token's algorithm, so at_hash is made
             // again for ES256 instead of relying on the RS256 value.
             return testing::Sign(Keys().p256, jose::Algorithm::kES256, "ec-1", e.Claims([](json::object& c) {
               c["at_hash"] = jose::HalfHash(jose::Algorithm::kES256, kAccessToken);
             }));
           }),
    Accept("GoodEdDSA",
           [](const Env& e) {
             // As for ES256, the at_hash has to be made with the algorithm that signs the token.
             return testing::Sign(Keys().ed25519, jose::Algorithm::kEdDSA, "ed-1", e.Claims([](json::object& c) {
               c["at_hash"] = jose::HalfHash(jose::Algorithm::kEdDSA, kAccessToken);
             }));
           }),
    Accept("GoodWithoutKidTriesEveryKey", [](const Env& e) { return RS256(e.Claims(), ""); }),
    Accept("GoodES256WithoutKid",
           [](const Env& e) {
             // With no kid the key has to be found by what fits ES256 in a set that also holds RSA
             // and Ed25519 keys. Erasing at_hash keeps that check out of the case.
             return testing::Sign(Keys().p256, jose::Algorithm::kES256, "",
                                  e.Claims([](json::object& c) { c.erase("at_hash"); }));
           }),

    // Form and algorithm.
    Refuse(
        "NotACompactJWS", [](const Env&) { return std::string("not-a-token"); }, jose::ErrMalformed),
    Refuse(
        "PayloadNotAnObject",
        [](const Env&) {
          // Signs raw payload text, which lets a properly signed token carry something other than
          // an object. If signing failed, the empty string returned would not produce the message
          // expected below.
          auto t = jose::SignCompact(Keys().rsa, jose::Algorithm::kRS256, "rsa-1", "[1,2]");
          return t ? *t : std::string();
        },
        jose::ErrMalformed, "failed to verify id token: id token payload is not a JSON object"),
    Refuse(
        "AlgNone",
        [](const Env& e) {
          // An empty signature part goes with "none". The refusal comes from ParseIDToken, before
          // a key is looked for.
          return testing::Assemble({{"alg", "none"}, {"typ", "JWT"}}, e.Claims(), "");
        },
        jose::ErrUnsupportedAlgorithm, "failed to verify id token: id token algorithm \"none\" is not supported"),
    Refuse(
        "HS256SignedWithTheRSAModulus", [](const Env& e) { return HS256WithModulus(e.Claims()); },
        jose::ErrUnsupportedAlgorithm, "failed to verify id token: id token algorithm \"HS256\" is not supported"),

    // Signature.
    Refuse(
        "TamperedPayload",
        [](const Env& e) {
          // Keeps the header and signature of a good token and swaps only the middle part. The
          // last substr starts at the second dot, so the separator comes along with the signature.
          const std::string good = RS256(e.Claims());
          const std::string forged =
              jose::Base64URLEncode(json::serialize(e.Claims([](json::object& c) { c["sub"] = "admin"; })));
          const std::size_t first = good.find('.');
          const std::size_t second = good.find('.', first + 1);
          return good.substr(0, first + 1) + forged + good.substr(second);
        },
        jose::ErrSignatureInvalid),
    Refuse(
        "SignatureOfAnotherKeyUnderAKnownKid",
        [](const Env& e) { return testing::Sign(Keys().rsa_other, jose::Algorithm::kRS256, "rsa-1", e.Claims()); },
        jose::ErrSignatureInvalid),
    Refuse(
        "KidOfAKeyOfAnotherType", [](const Env& e) { return RS256(e.Claims(), "ec-1"); }, jose::ErrKeyMismatch),
    Refuse(
        "UnknownKid", [](const Env& e) { return RS256(e.Claims(), "rsa-9"); }, ErrUnknownKey),
    Refuse(
        "NoKidAndNoKeyOfThatType",
        [](const Env& e) { return testing::Sign(Keys().p384, jose::Algorithm::kES384, "", e.Claims()); },
        ErrUnknownKey),

    // Issuer.
    Refuse(
        "WrongIssuer", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["iss"] = "https://evil"; })); },
        ErrIDTokenIssuer, "failed to verify id token: id token issuer \"https://evil\" is not \"{iss}\""),
    Refuse(
        "DuplicateIssuerTheLastOneCounts",
        [](const Env& e) {
          std::string payload = json::serialize(e.Claims());
          payload.insert(payload.size() - 1, R"(,"iss":"https://evil")");
          auto t = jose::SignCompact(Keys().rsa, jose::Algorithm::kRS256, "rsa-1", payload);
          return t ? *t : std::string();
        },
        ErrIDTokenIssuer),
    Refuse(
        "IssuerWithTrailingSlash",
        [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["iss"] = e.issuer + "/"; })); },
        ErrIDTokenIssuer),
    Refuse(
        "MissingIssuer", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("iss"); })); },
        ErrIDTokenIssuer, "failed to verify id token: id token has no iss claim"),
    Refuse(
        "IssuerNotAString", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["iss"] = 7; })); },
        ErrIDTokenIssuer, "failed to verify id token: id token iss claim is not a string"),

    // Audience.
    Refuse(
        "WrongAudience", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["aud"] = "client-2"; })); },
        ErrIDTokenAudience,
        "failed to verify id token: id token audience \"client-2\" does not contain client ID \"client-1\""),
    Accept("AudienceArrayWithUs",
           [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["aud"] = json::array{"client-1"}; })); }),
    Refuse(
        "SeveralAudiencesWithoutAzp",
        [](const Env& e) {
          // Our client ID is in the list, so the audience match passes and the missing azp is what
          // refuses the token.
          return RS256(e.Claims([](json::object& c) { c["aud"] = json::array{"client-1", "api"}; }));
        },
        ErrIDTokenAudience, "failed to verify id token: id token has several audiences and no azp claim"),
    Accept("SeveralAudiencesWithOurAzp",
           [](const Env& e) {
             return RS256(e.Claims([](json::object& c) {
               // Our ID comes second here, so a check that looked at the first entry alone would
               // fail this case.
               c["aud"] = json::array{"api", "client-1"};
               c["azp"] = "client-1";
             }));
           }),
    Refuse(
        "AzpOfAnotherClient",
        [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["azp"] = "client-2"; })); },
        ErrIDTokenAudience, "failed to verify id token: id token azp \"client-2\" is not client ID \"client-1\""),
    Refuse(
        "AudienceArrayWithANumber",
        [](const Env& e) { return RS256(e.Claims([](json::object& c) {
                             // The matching ID comes first, which shows that the list is read to
                             // its end before it is searched.
                             c["aud"] = json::array{"client-1", 5};
                           })); },
        ErrIDTokenAudience),
    Refuse(
        "MissingAudience", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("aud"); })); },
        ErrIDTokenAudience),

    // Subject.
    Refuse(
        "MissingSubject", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("sub"); })); },
        ErrIDTokenSubject, "failed to verify id token: id token has no subject"),
    Refuse(
        "EmptySubject", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["sub"] = ""; })); },
        ErrIDTokenSubject),
    Refuse(
        "SubjectNotAString", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["sub"] = 42; })); },
        ErrIDTokenSubject),

    // Times, 60 s of leeway either way.
    Refuse(
        "ExpiredBeyondLeeway",
        [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["exp"] = e.now - 61; })); },
        ErrIDTokenExpired,
        "failed to verify id token: id token expired at 2023-11-14T22:12:19Z (now 2023-11-14T22:13:20Z)"),
    Refuse(
        "ExpiredExactlyAtTheLeeway",
        [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["exp"] = e.now - 60; })); },
        ErrIDTokenExpired),
    Accept("ExpiredWithinLeeway",
           [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["exp"] = e.now - 59; })); }),
    Accept("FractionalExpWithinLeeway",
           [](const Env& e) {
             // exp + 60 is half a second after now, so the token still holds. Cutting exp to the
             // second before comparing would give now - 60, which is refused; the case guards the
             // comparison on uncut values.
             return RS256(e.Claims([&](json::object& c) { c["exp"] = static_cast<double>(e.now) - 59.5; }));
           }),
    Refuse(
        "FractionalExpBeyondLeeway",
        [](const Env& e) {
          // exp + 60 is half a second before now, so the token has expired.
          return RS256(e.Claims([&](json::object& c) { c["exp"] = static_cast<double>(e.now) - 60.5; }));
        },
        ErrIDTokenExpired),
    Refuse(
        "MissingExp", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("exp"); })); },
        ErrIDTokenExpired, "failed to verify id token: id token has no valid exp claim"),
    Refuse(
        "ExpAsString", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["exp"] = "1800000000"; })); },
        ErrIDTokenExpired),
    Refuse(
        "ExpBeyondAnyClock", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["exp"] = 1e300; })); },
        ErrIDTokenExpired),
    Refuse(
        "IssuedInTheFuture",
        [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["iat"] = e.now + 61; })); },
        ErrIDTokenIssuedAt,
        "failed to verify id token: id token issued in the future at 2023-11-14T22:14:21Z (now 2023-11-14T22:13:20Z)"),
    Accept("IssuedAheadWithinLeeway",
           [](const Env& e) { return RS256(e.Claims([&](json::object& c) { c["iat"] = e.now + 60; })); }),
    Refuse(
        "MissingIat", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("iat"); })); },
        ErrIDTokenIssuedAt, "failed to verify id token: id token has no valid iat claim"),

    // Nonce.
    Refuse(
        "WrongNonce", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c["nonce"] = "n-other"; })); },
        ErrIDTokenNonce, "failed to verify id token: id token nonce does not match"),
    Refuse(
        "NoncePrefix",
        [](const Env& e) {
          // The first five characters, "n-0S6", agree with the expected nonce. A comparison
          // limited to the shorter text would accept them.
          return RS256(e.Claims([](json::object& c) { c["nonce"] = std::string(kNonce.substr(0, 5)); }));
        },
        ErrIDTokenNonce),
    Refuse(
        "MissingNonce", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("nonce"); })); },
        ErrIDTokenNonce),

    // at_hash.
    Refuse(
        "BadAtHash",
        [](const Env& e) {
          // Well formed and made with the right algorithm, but over another access token.
          return RS256(e.Claims([](json::object& c) { c["at_hash"] = jose::HalfHash(jose::Algorithm::kRS256, "x"); }));
        },
        ErrIDTokenAtHash, "failed to verify id token: id token at_hash does not match the access token"),
    Refuse(
        "AtHashOfAnotherHashSize",
        [](const Env& e) {
          // The right access token hashed as RS512 would, in a token signed with RS256.
          return RS256(
              e.Claims([](json::object& c) { c["at_hash"] = jose::HalfHash(jose::Algorithm::kRS512, kAccessToken); }));
        },
        ErrIDTokenAtHash),
    Accept(
        "AtHashUncheckedWithoutAccessToken",
        [](const Env& e) {
          // The same wrong at_hash as in BadAtHash, accepted here because the empty access token
          // passed below leaves nothing to compare it with.
          return RS256(e.Claims([](json::object& c) { c["at_hash"] = jose::HalfHash(jose::Algorithm::kRS256, "x"); }));
        },
        ""),
    Accept("NoAtHash", [](const Env& e) { return RS256(e.Claims([](json::object& c) { c.erase("at_hash"); })); }),

    // The checks run in order: the first failing one is reported.
    Refuse(
        "IssuerBeforeTimesAndNonce",
        [](const Env& e) {
          // The issuer, the expiry and the nonce are all wrong; the issuer is checked first and so
          // is the one reported.
          return RS256(e.Claims([&](json::object& c) {
            c["iss"] = "https://evil";
            c["exp"] = e.now - 3600;
            c["nonce"] = "other";
          }));
        },
        ErrIDTokenIssuer),
    Refuse(
        "AlgorithmBeforeClaims",
        [](const Env& e) {
          // The issuer is wrong as well, but the algorithm is refused while parsing, before any
          // claim is read.
          return testing::Assemble({{"alg", "none"}}, e.Claims([](json::object& c) { c["iss"] = "https://evil"; }), "");
        },
        jose::ErrUnsupportedAlgorithm),
    Refuse(
        "SignatureBeforeClaims",
        [](const Env& e) {
          // The missing sub would be refused too, but claims are looked at only once the signature
          // holds.
          return testing::Sign(Keys().rsa_other, jose::Algorithm::kRS256, "rsa-1",
                               e.Claims([](json::object& c) { c.erase("sub"); }));
        },
        jose::ErrSignatureInvalid),
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(IDTokens, TokenCases, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(VerifyTest, AcceptedTokenYieldsItsClaims) {
  json::object claims = env_.Claims();
  // The fraction is there to be cut: 600.75 seconds ahead must come back as kNow + 600.
  claims["exp"] = static_cast<double>(kNow) + 600.75;
  claims["auth_time"] = kNow - 30;
  // Two audiences make the azp on the next line necessary; without it the token would be refused.
  claims["aud"] = json::array{"client-1", "api"};
  claims["azp"] = "client-1";
  claims["email"] = "ann@example.org";
  claims["email_verified"] = true;
  claims["address"] = json::object{{"country", "NZ"}};
  const auto got = Verify(RS256(claims));
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  EXPECT_EQ(got->issuer, provider_.Issuer());
  EXPECT_EQ(got->subject, "user-42");
  EXPECT_EQ(got->audience, (std::vector<std::string>{"client-1", "api"}));
  EXPECT_EQ(got->azp, "client-1");
  EXPECT_EQ(got->nonce, kNonce);
  EXPECT_EQ(got->at_hash, jose::HalfHash(jose::Algorithm::kRS256, kAccessToken));
  EXPECT_EQ(got->exp.time_since_epoch().count(), kNow + 600);
  EXPECT_EQ(got->iat.time_since_epoch().count(), kNow);
  ASSERT_TRUE(got->auth_time.has_value());
  EXPECT_EQ(got->auth_time->time_since_epoch().count(), kNow - 30);

  // The map holds the whole payload, including the claims that also have fields of their own.
  EXPECT_EQ(got->claims.size(), claims.size());
  // Values are JSON text, so a string keeps its quotes while the boolean below is a bare true.
  EXPECT_EQ(got->claims.at("email"), "\"ann@example.org\"");
  EXPECT_EQ(got->claims.at("email_verified"), "true");
  EXPECT_EQ(got->claims.at("address"), R"({"country":"NZ"})");
  EXPECT_EQ(got->claims.at("sub"), "\"user-42\"");
}

TEST_F(VerifyTest, AuthTimeIsOptionalButTyped) {
  const auto without = Verify(RS256(env_.Claims()));
  ASSERT_TRUE(without.has_value()) << without.error().Text();
  EXPECT_FALSE(without->auth_time.has_value());

  // There is no ID-token sentinel for this claim, so a wrong kind is reported as a malformed
  // token.
  const auto wrong = Verify(RS256(env_.Claims([](json::object& c) { c["auth_time"] = "yesterday"; })));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(errors::Is(wrong.error(), jose::ErrMalformed));
}

TEST_F(VerifyTest, EmptyExpectedNonceWantsATokenWithoutNonce) {
  // An empty expected nonce does not switch the check off: a token that carries one is refused.
  const auto with_nonce = rp_->VerifyIDToken(context::Context::Background(), RS256(env_.Claims()), "", kAccessToken);
  ASSERT_FALSE(with_nonce.has_value());
  EXPECT_TRUE(errors::Is(with_nonce.error(), ErrIDTokenNonce));

  // The access token is empty too, so the at_hash still in the claims is not compared.
  const auto without = rp_->VerifyIDToken(context::Context::Background(),
                                          RS256(env_.Claims([](json::object& c) { c.erase("nonce"); })), "", "");
  EXPECT_TRUE(without.has_value()) << without.error().Text();
}

TEST_F(VerifyTest, TimesFollowTheInjectedClock) {
  const std::string token = RS256(env_.Claims());  // exp = now + 600
  ASSERT_TRUE(Verify(token).has_value());
  // The token lasts until 600 + 60 = 660 seconds after kNow. At 659 it is still good, and the one
  // further second below reaches the limit, where equality already refuses it.
  clock_.Advance(659s);
  EXPECT_TRUE(Verify(token).has_value());
  clock_.Advance(1s);
  const auto late = Verify(token);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::Is(late.error(), ErrIDTokenExpired));
}

TEST_F(VerifyTest, ProviderWithoutKeySet) {
  // Changes the discovery document after SetUp has built rp_, so the test makes a relying party of
  // its own to read the new one.
  provider_.ServeDiscovery({{"jwks_uri", nullptr}});
  const auto rp = provider_.NewRP();
  ASSERT_TRUE(rp.has_value()) << rp.error().Text();
  // The missing key set is reported before the claims are checked, so it does not matter that this
  // relying party was not given clock_.
  const auto got = rp->VerifyIDToken(context::Context::Background(), RS256(env_.Claims()), kNonce, kAccessToken);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoKeySet));
  EXPECT_EQ(got.error().Text(), "failed to verify id token: provider has no key set");
}

// --- The key-set cache ---

class KeySetTest : public VerifyTest {
 protected:
  // A good token signed with the second RSA key under `kid`.
  [[nodiscard]] std::string RotatedToken(std::string_view kid) const {
    // Issued at kNow whatever the clock says now, like the other tokens of these tests. It expires
    // 660 seconds later with the leeway, so the clock must not be advanced further than that
    // before it is used.
    return testing::Sign(Keys().rsa_other, jose::Algorithm::kRS256, kid, env_.Claims());
  }
  void ServeRotatedKeys() {
    // Keeps rsa-1 next to the new key, so tokens signed before the rotation still verify.
    provider_.ServeKeys({Keys().rsa.PublicJWK("rsa-1", ""), Keys().rsa_other.PublicJWK("rsa-2", "")});
  }
};

TEST_F(KeySetTest, FetchedOnFirstUseOnlyAndSharedByCopies) {
  EXPECT_EQ(provider_.KeyFetches(), 0u);  // discovery fetches no keys
  // Copied before the first fetch, so a single fetch in the end means that both objects use one
  // cache, not that the copy took over a filled one.
  const RelyingParty copy = *rp_;
  // Six verifications in all, half of them through the copy with a token that names no key; one
  // fetch has to serve them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
    ASSERT_TRUE(
        copy.VerifyIDToken(context::Context::Background(), RS256(env_.Claims(), ""), kNonce, kAccessToken).has_value());
  }
  EXPECT_EQ(provider_.KeyFetches(), 1u);
  const auto requests = provider_.RequestsTo(FakeProvider::kKeysPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_THAT(requests[0].Header("Accept"), HasSubstr("application/json"));
}

TEST_F(KeySetTest, UnknownKidRefetchesOnceThenRefuses) {
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  ASSERT_EQ(provider_.KeyFetches(), 1u);
  // Exactly the interval, with nothing added: a refetch is allowed as soon as it has passed in
  // full.
  clock_.Advance(kKeySetRefetchInterval);

  // The refetch brings the same set again, so the kid is still unknown and the token is refused
  // after that one extra fetch.
  const auto got = Verify(RS256(env_.Claims(), "rsa-9"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrUnknownKey));
  EXPECT_EQ(got.error().Text(),
            "failed to verify id token: no key with kid \"rsa-9\" in the key set of " + provider_.server.URL("/keys"));
  EXPECT_EQ(provider_.KeyFetches(), 2u);

  // Within the interval the same or another unknown kid fetches nothing.
  clock_.Advance(kKeySetRefetchInterval - 1s);
  // 29 seconds after the refetch. The limit holds for the key set as a whole, not per kid, so
  // rsa-8 does not get a fetch of its own either.
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-9")).error(), ErrUnknownKey));
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-8")).error(), ErrUnknownKey));
  EXPECT_EQ(provider_.KeyFetches(), 2u);
  // Known keys keep working meanwhile.
  EXPECT_TRUE(Verify(RS256(env_.Claims())).has_value());
}

// The set cached at first lacks rsa-2. The unknown kid triggers the refetch, and the same call
// then verifies with the key it brought.
TEST_F(KeySetTest, RotatedKeyIsFoundByTheRefetch) {
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  ServeRotatedKeys();
  clock_.Advance(kKeySetRefetchInterval + 1s);
  const auto got = Verify(RotatedToken("rsa-2"));
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(provider_.KeyFetches(), 2u);
}

TEST_F(KeySetTest, NoRefetchRightAfterTheFirstFetch) {
  // The set was fetched for this very token: fetching it again at once
  // cannot help.
  ServeRotatedKeys();
  // This call fills the cache. The clock stands still until the next one, so the interval has only
  // just begun.
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-3")).error(), ErrUnknownKey));
  EXPECT_EQ(provider_.KeyFetches(), 1u);
}

// The cached set now appears to have been fetched 10 seconds in the future. If that counted as too
// recent, the rotated key would stay unknown until the clock had caught up.
TEST_F(KeySetTest, ClockThatWentBackDoesNotHoldTheRefetch) {
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  ServeRotatedKeys();
  // The token's iat is now 10 seconds ahead of the clock, well within the 60 seconds of leeway, so
  // the claims still pass.
  clock_.Advance(-10s);
  const auto got = Verify(RotatedToken("rsa-2"));
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(provider_.KeyFetches(), 2u);
}

TEST_F(KeySetTest, ManyThreadsWithAnUnknownKidShareOneRefetch) {
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  ASSERT_EQ(provider_.KeyFetches(), 1u);

  // The rotated set arrives slowly, so that the threads pile up behind the
  // one fetch in flight.
  fakes::Answer rotated = fakes::Answer::Json(
      jose::JWKSetJSON({Keys().rsa.PublicJWK("rsa-1", ""), Keys().rsa_other.PublicJWK("rsa-2", "")}));
  // A real delay, independent of the fake clock, which stands still while the threads run.
  rotated.delay = 200ms;
  provider_.server.Set(std::string(FakeProvider::kKeysPath), rotated);
  clock_.Advance(kKeySetRefetchInterval + 1s);

  constexpr int kThreads = 64;
  const std::string token = RotatedToken("rsa-2");
  // Releases the threads together once all of them have arrived, so that they compete for the
  // fetch.
  std::latch start(kThreads);
  std::atomic<int> verified{0};
  // Sized beforehand so that each thread writes its own element without a lock; read only after
  // the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto got = Verify(token);
      if (got) {
        ++verified;
      } else {
        failures[i] = got.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), kThreads);  // every waiter got the refetched set
  EXPECT_THAT(failures, Each(IsEmpty()));
  // One fetch from the call that filled the cache and one shared by the 64 threads.
  EXPECT_EQ(provider_.KeyFetches(), 2u);

  // A second unknown kid within the interval: no fetch; after it: one more.
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-3")).error(), ErrUnknownKey));
  EXPECT_EQ(provider_.KeyFetches(), 2u);
  // The shared refetch took place at kNow + 31 s, so this brings the clock to exactly one interval
  // after it.
  clock_.Advance(kKeySetRefetchInterval);
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-3")).error(), ErrUnknownKey));
  EXPECT_EQ(provider_.KeyFetches(), 3u);
}

// Nothing is cached here, so it is the very first fetch that must be shared, not a refetch.
TEST_F(KeySetTest, ManyThreadsOnAColdCacheShareOneFetch) {
  fakes::Answer slow = fakes::Answer::Json(jose::JWKSetJSON(DefaultKeySet()));
  slow.delay = 200ms;
  provider_.server.Set(std::string(FakeProvider::kKeysPath), slow);
  constexpr int kThreads = 32;
  const std::string token = RS256(env_.Claims());
  std::latch start(kThreads);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread that does not start the fetch has to wait for it; failing because no keys are
    // there yet would lower the count checked below.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (Verify(token)) ++verified;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), kThreads);
  EXPECT_EQ(provider_.KeyFetches(), 1u);
}

TEST_F(KeySetTest, FailedFetchCountsForTheInterval) {
  provider_.server.Set(std::string(FakeProvider::kKeysPath), fakes::Answer::Text(503, "Service Unavailable", "down"));
  const std::string want =
      "failed to verify id token: failed to fetch key set: http status not ok: 503 Service Unavailable";
  // The clock does not move, so the second and third call make no request and still report the
  // error of the first.
  for (int i = 0; i < 3; ++i) {
    const auto got = Verify(RS256(env_.Claims()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
  EXPECT_EQ(provider_.KeyFetches(), 1u);

  provider_.ServeKeys(DefaultKeySet());
  // Serving good keys is not enough on its own: the failed fetch started the interval, and it has
  // to pass before the next attempt.
  clock_.Advance(kKeySetRefetchInterval);
  const auto got = Verify(RS256(env_.Claims()));
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(provider_.KeyFetches(), 2u);
}

TEST_F(KeySetTest, CachedKeysOutliveAFailedRefetch) {
  ASSERT_TRUE(Verify(RS256(env_.Claims())).has_value());
  provider_.server.Set(std::string(FakeProvider::kKeysPath), fakes::Answer::Text(500, "Internal Server Error", ""));
  clock_.Advance(kKeySetRefetchInterval);
  // An unknown kid forces the refetch that fails. The caller gets the fetch error, since whether
  // the key exists could not be found out.
  const auto unknown = Verify(RS256(env_.Claims(), "rsa-9"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "failed to verify id token: failed to fetch key set: http status not ok: 500 Internal Server Error");
  // rsa-1 is still in the set fetched first, which the failed refetch must not have thrown away;
  // no further request is needed.
  EXPECT_TRUE(Verify(RS256(env_.Claims())).has_value());
  EXPECT_EQ(provider_.KeyFetches(), 2u);
}

TEST_F(KeySetTest, KeySetAnswerIsBounded) {
  // One byte over the limit of 1048576 (2^20). The blanks would not parse either, so the expected
  // text shows that the size is what stopped the request.
  provider_.server.Set(std::string(FakeProvider::kKeysPath),
                       fakes::Answer::Json(std::string(kMaxKeySetBytes + 1, ' ')));
  const auto got = Verify(RS256(env_.Claims()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to verify id token: failed to fetch key set: unable to read response body: response body "
            "exceeds 1048576 bytes");
  EXPECT_TRUE(errors::Is(got.error(), httpclient::ErrReadBody));
}

TEST_F(KeySetTest, KeySetThatDoesNotParse) {
  // Valid JSON of the wrong shape, so the failure belongs to reading the key set and not to the
  // JSON syntax.
  provider_.server.Set(std::string(FakeProvider::kKeysPath), fakes::Answer::Json(R"(["not","a","set"])"));
  const auto got = Verify(RS256(env_.Claims()));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("failed to verify id token: failed to fetch key set: failed to "
                                             "unmarshal key set: "));
  EXPECT_TRUE(errors::Is(got.error(), jose::ErrMalformed));
}

TEST_F(KeySetTest, EncryptionAndUnparsableKeysAreSkipped) {
  jose::JWK enc = Keys().rsa.PublicJWK("rsa-enc", "");
  // The key itself could check the token, since it is the same RSA key as rsa-1; only its declared
  // use rules it out.
  enc.use = "enc";
  jose::JWK broken = Keys().p256.PublicJWK("ec-broken", "");
  // Decodes to 11 bytes, which cannot be a P-256 coordinate of 32.
  broken.params["x"] = jose::Base64URLEncode("not a point");
  provider_.ServeKeys({enc, broken, Keys().rsa.PublicJWK("rsa-1", "")});
  // A skipped key looks the same to the caller as one the set does not list.
  EXPECT_TRUE(errors::Is(Verify(RS256(env_.Claims(), "rsa-enc")).error(), ErrUnknownKey));
  // The broken entry is left out by itself; the rest of the set stays usable.
  EXPECT_TRUE(Verify(RS256(env_.Claims(), "rsa-1")).has_value());
}

TEST_F(KeySetTest, CallerCanceledWhileWaitingForAnotherFetch) {
  provider_.server.Set(std::string(FakeProvider::kKeysPath), fakes::Answer::NeverAnswer());
  const std::string token = RS256(env_.Claims());
  // The first caller fetches, and hangs until its context is cancelled.
  auto [fetch_ctx, cancel_fetch] = context::WithCancel(context::Context::Background());
  // The context is copied into the lambda. The result is dropped because this call exists only to
  // keep a fetch open.
  std::thread fetcher([&, ctx = fetch_ctx] { (void)rp_->VerifyIDToken(ctx, token, kNonce, kAccessToken); });
  // Makes sure the first caller's fetch is under way before the second one starts; otherwise the
  // second could become the fetcher itself.
  ASSERT_TRUE(provider_.server.WaitForRequests(2));  // discovery, then the key set

  // A second caller would wait for that fetch; its own context, done, ends
  // the wait.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Cancelled before the call, so the test does not depend on timing. A call that waited for the
  // fetch regardless would hang, because the server does not answer.
  cancel();
  const auto got = rp_->VerifyIDToken(ctx, token, kNonce, kAccessToken);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled)) << got.error().Text();

  // The abandoned fetch does not count: the next caller fetches at once.
  cancel_fetch();
  // Joined after the cancellation, which is what ends the hanging call. Good keys are served once
  // it has finished.
  fetcher.join();
  provider_.ServeKeys(DefaultKeySet());
  const auto after = Verify(token);
  EXPECT_TRUE(after.has_value()) << after.error().Text();
  // The abandoned fetch and the new one. The clock has not moved in between, so a cancelled fetch,
  // unlike the failed one in FailedFetchCountsForTheInterval, does not start the interval.
  EXPECT_EQ(provider_.KeyFetches(), 2u);
}

// Asynchronous callers hold no thread while the key set is fetched: from one
// thread, many start on a cold cache, share one fetch and are all answered
// by it; one whose deadline passes first is answered then, the fetch going
// on for the others.
TEST_F(KeySetTest, AsyncCallersWaitForOneFetchWithoutAThread) {
  fakes::Answer slow = fakes::Answer::Json(jose::JWKSetJSON(DefaultKeySet()));
  // Far longer than the 100 ms deadline below, so the caller with the deadline is answered while
  // the fetch is still running.
  slow.delay = 1s;
  provider_.server.Set(std::string(FakeProvider::kKeysPath), slow);
  const std::string token = RS256(env_.Claims());
  constexpr int kCallers = 50;
  // Guards `verified` and `late`, which the callbacks change while the test thread waits for them.
  std::mutex mu;
  std::condition_variable cv;
  int verified = 0;
  std::optional<errors::Error> late;
  for (int i = 0; i < kCallers; ++i) {
    rp_->VerifyIDTokenAsync(context::Context::Background(), token, kNonce, kAccessToken,
                            [&](errors::Result<IDTokenClaims> claims) {
                              std::lock_guard lock(mu);
                              if (claims) ++verified;
                              cv.notify_all();
                            });
  }
  // Started after the 50 others, so it joins a fetch that they already wait for.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 100ms);
  rp_->VerifyIDTokenAsync(ctx, token, kNonce, kAccessToken, [&](errors::Result<IDTokenClaims> claims) {
    std::lock_guard lock(mu);
    // If the token was verified after all, an error with that text is stored. The wait below then
    // still ends, and the deadline check fails with a readable message.
    late = claims ? errors::New("verified") : claims.error();
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return late.has_value(); }));
  EXPECT_TRUE(errors::Is(*late, context::ErrDeadlineExceeded)) << late->Text();
  // Read with the lock held, since wait_for takes it again before returning. Zero shows that the
  // deadline was answered on its own and not together with the fetch.
  EXPECT_EQ(verified, 0) << "answered before the fetch ended";
  // The callers without a deadline still succeed, so the one that gave up did not take the shared
  // fetch down with it.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return verified == kCallers; })) << verified;
  lock.unlock();
  cancel();
  // 51 callers, one request.
  EXPECT_EQ(provider_.KeyFetches(), 1u);
}

}  // namespace
}  // namespace oidc::rp

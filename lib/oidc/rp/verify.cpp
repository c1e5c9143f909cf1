// ID-token verification: form, algorithm, signature, then the claims.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "jose/jose.hpp"
#include "oidc/rp/internal/wire.hpp"
#include "oidc/rp/rp.hpp"
#include "timestamp/timestamp.hpp"

namespace oidc::rp {

namespace {

namespace json = boost::json;

using Seconds = std::chrono::duration<double>;

// An error of one check: `text` after the common prefix, `identity` in the
// chain.
errors::Error Refused(const errors::Sentinel& identity, std::string text) {
  // The sentinel goes in as the cause, so errors::Is finds it through the chain while the text
  // shown stays just `text`.
  return errors::Error::WithCause(std::move(text), errors::Error(identity));
}

// A NumericDate (RFC 7519 §2): an integer or a fraction of seconds since the
// epoch. nullopt for other kinds and for values no clock can reach.
std::optional<double> NumericDate(const json::value& v) {
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    // Boost.JSON's parser yields uint64 for integers above the int64 range, 2^63 (about 9.2e18)
    // and up, so the bound below then refuses them.
    d = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    d = v.get_double();
  } else {
    return std::nullopt;
  }
  // About 30 million years either way: far beyond any real date, well inside
  // what a sys_seconds holds.
  if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
  // Past the bound above, the floor-and-cast to int64 in ToTime and FormatTime is well defined.
  // For 1e300 or infinity the cast would be undefined behaviour.
  return d;
}

// Rounds down rather than towards zero: 1700000600.75 gives 1700000600 and -0.5 gives -1. Claims
// must have passed NumericDate first.
std::chrono::sys_seconds ToTime(double seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds))));
}

// For error texts only. CheckTimes compares the uncut values, so a message can show a time up to a
// second earlier than the one compared.
std::string FormatTime(double seconds) {
  return timestamp::FormatRFC3339(timestamp::Time::FromUnix(static_cast<std::int64_t>(std::floor(seconds))));
}

// A member that must be a string when present: nullopt when absent, an error
// text when of another kind.
struct OptionalText {
  // Also nullopt when the member has the wrong kind. A caller that looks at this field alone
  // treats both cases as missing, as the sub check does.
  std::optional<std::string> value;
  bool wrong_kind = false;
};

// A JSON null is present but not a string, so "azp": null comes back with wrong_kind set, not as
// absent.
OptionalText StringClaim(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return {};
  if (!v->is_string()) return {std::nullopt, true};
  return {std::string(v->get_string()), false};
}

// Fills out.audience before the verdict is known. On failure CheckIDTokenClaims returns the error
// and drops the half-filled record.
errors::Status CheckAudience(const json::object& payload, const std::string& client_id, IDTokenClaims& out) {
  const json::value* aud = payload.if_contains("aud");
  if (aud == nullptr) return errors::Fail(Refused(ErrIDTokenAudience, "id token has no aud claim"));
  if (aud->is_string()) {
    out.audience.emplace_back(aud->get_string());
  } else if (aud->is_array()) {
    for (const json::value& item : aud->get_array()) {
      // One item of another kind refuses the whole claim, even when the client ID is in the list:
      // ["client-1", 5] fails.
      if (!item.is_string()) {
        return errors::Fail(Refused(ErrIDTokenAudience, "id token aud claim is not a string or an array of strings"));
      }
      out.audience.emplace_back(item.get_string());
    }
  } else {
    return errors::Fail(Refused(ErrIDTokenAudience, "id token aud claim is not a string or an array of strings"));
  }
  // An exact match of whole strings. An empty array passes the loop above and is refused here,
  // since nothing is found in it.
  if (std::find(out.audience.begin(), out.audience.end(), client_id) == out.audience.end()) {
    return errors::Fail(Refused(ErrIDTokenAudience, fmt::format("id token audience {} does not contain client ID {}",
                                                                json::serialize(*aud), errors::Quote(client_id))));
  }
  const OptionalText azp = StringClaim(payload, "azp");
  if (azp.wrong_kind) return errors::Fail(Refused(ErrIDTokenAudience, "id token azp claim is not a string"));
  // Counts entries, not distinct names: ["client-1", "client-1"] needs an azp too.
  if (out.audience.size() > 1 && !azp.value) {
    return errors::Fail(Refused(ErrIDTokenAudience, "id token has several audiences and no azp claim"));
  }
  // An azp that is present must name this client even when there is a single audience and none was
  // required.
  if (azp.value && *azp.value != client_id) {
    return errors::Fail(Refused(ErrIDTokenAudience, fmt::format("id token azp {} is not client ID {}",
                                                                errors::Quote(*azp.value), errors::Quote(client_id))));
  }
  out.azp = azp.value.value_or("");
  return errors::Ok();
}

errors::Status CheckTimes(const json::object& payload, std::chrono::system_clock::time_point now_point,
                          IDTokenClaims& out) {
  // Times are compared as double seconds so that a fractional exp or iat keeps its fraction.
  // Around 1.7e9 a double still resolves well under a microsecond.
  const double now = std::chrono::duration_cast<Seconds>(now_point.time_since_epoch()).count();
  const double leeway = std::chrono::duration_cast<Seconds>(kIDTokenLeeway).count();

  const json::value* exp_value = payload.if_contains("exp");
  const std::optional<double> exp = exp_value == nullptr ? std::nullopt : NumericDate(*exp_value);
  if (!exp) return errors::Fail(Refused(ErrIDTokenExpired, "id token has no valid exp claim"));
  // Equality already counts as expired. With now 1700000000, an exp of 1699999940 plus 60 equals
  // now and is refused, while 1699999941 passes.
  if (now >= *exp + leeway) {
    return errors::Fail(
        Refused(ErrIDTokenExpired, fmt::format("id token expired at {} (now {})", FormatTime(*exp), FormatTime(now))));
  }
  const json::value* iat_value = payload.if_contains("iat");
  const std::optional<double> iat = iat_value == nullptr ? std::nullopt : NumericDate(*iat_value);
  if (!iat) return errors::Fail(Refused(ErrIDTokenIssuedAt, "id token has no valid iat claim"));
  // Here equality passes: with now 1700000000, an iat of 1700000060 is accepted and 1700000061
  // refused.
  if (*iat > now + leeway) {
    return errors::Fail(Refused(ErrIDTokenIssuedAt, fmt::format("id token issued in the future at {} (now {})",
                                                                FormatTime(*iat), FormatTime(now))));
  }
  out.exp = ToTime(*exp);
  out.iat = ToTime(*iat);
  // Unlike exp and iat, this claim may be missing, and a null counts as missing. Another kind of
  // value refuses the token.
  if (const json::value* auth_time = payload.if_contains("auth_time"); auth_time != nullptr && !auth_time->is_null()) {
    const std::optional<double> t = NumericDate(*auth_time);
    if (!t) return errors::Fail(Refused(jose::ErrMalformed, "id token auth_time claim is not a number"));
    out.auth_time = ToTime(*t);
  }
  return errors::Ok();
}

}  // namespace

// Steps 1 and 2 of VerifyIDToken; the payload lives in `storage`.
struct RelyingParty::ParsedIDToken {
  jose::CompactJWS jws;
  jose::Algorithm algorithm{};
  // Must be constructed with the storage it is to live in, because a Boost.JSON value keeps its
  // storage for life. ParseIDToken reads the storage back from here.
  json::value payload;
};

// Nothing read here has been authenticated yet. Both verify paths must check the signature before
// they look at the payload's claims. An unsupported algorithm stops here, before any key is looked
// up or fetched.
errors::Status RelyingParty::ParseIDToken(std::string_view id_token, ParsedIDToken& out) {
  auto jws = jose::ParseCompact(id_token);
  if (!jws) return errors::Fail(jws.error());
  out.jws = std::move(*jws);
  auto parsed = detail::ParseJSON(out.jws.payload, kMaxResponseDepth, out.payload.storage());
  if (!parsed || !parsed->is_object()) {
    return errors::Fail(Refused(jose::ErrMalformed, "id token payload is not a JSON object"));
  }
  // The value was parsed into this same storage, so the assignment hands over the memory. With a
  // different storage it would copy the whole tree.
  out.payload = std::move(*parsed);
  const std::optional<jose::Algorithm> algorithm = jose::ParseAlgorithm(out.jws.alg);
  if (!algorithm) {
    return errors::Fail(Refused(jose::ErrUnsupportedAlgorithm,
                                fmt::format("id token algorithm {} is not supported", errors::Quote(out.jws.alg))));
  }
  out.algorithm = *algorithm;
  return errors::Ok();
}

// Expects a payload that is an object, as ParseIDToken ensures, and a signature already checked.
// The checks stop at the first failure, so their order decides which error a token with several
// faults reports.
errors::Result<IDTokenClaims> RelyingParty::CheckIDTokenClaims(const ParsedIDToken& token, const Checks& checks,
                                                               std::string_view expected_nonce,
                                                               std::string_view access_token) {
  const json::object& payload = token.payload.get_object();
  IDTokenClaims out;
  const OptionalText iss = StringClaim(payload, "iss");
  if (iss.wrong_kind) return errors::Fail(Refused(ErrIDTokenIssuer, "id token iss claim is not a string"));
  if (!iss.value) return errors::Fail(Refused(ErrIDTokenIssuer, "id token has no iss claim"));
  // Compared byte for byte with no URL normalisation, so a trailing slash makes a different
  // issuer.
  if (*iss.value != checks.issuer) {
    return errors::Fail(Refused(ErrIDTokenIssuer, fmt::format("id token issuer {} is not {}", errors::Quote(*iss.value),
                                                              errors::Quote(checks.issuer))));
  }
  out.issuer = *iss.value;
  ERR_TRY(CheckAudience(payload, checks.client_id, out));

  const OptionalText sub = StringClaim(payload, "sub");
  if (!sub.value || sub.value->empty()) return errors::Fail(Refused(ErrIDTokenSubject, "id token has no subject"));
  out.subject = *sub.value;

  // The clock is read once, so exp and iat are judged against the same instant. An empty Clock
  // falls back to the system clock.
  ERR_TRY(CheckTimes(payload, checks.clock ? checks.clock() : std::chrono::system_clock::now(), out));

  const OptionalText nonce = StringClaim(payload, "nonce");
  // An absent nonce counts as the empty string. An empty expected_nonce therefore refuses a token
  // that carries a nonce, and a non-empty one refuses a token without.
  if (nonce.wrong_kind || !detail::ConstantTimeEqual(nonce.value.value_or(""), expected_nonce)) {
    return errors::Fail(Refused(ErrIDTokenNonce, "id token nonce does not match"));
  }
  out.nonce = nonce.value.value_or("");

  const OptionalText at_hash = StringClaim(payload, "at_hash");
  if (at_hash.wrong_kind) return errors::Fail(Refused(ErrIDTokenAtHash, "id token at_hash claim is not a string"));
  // Skipped when the token has no at_hash or the caller passes no access token. The hash follows
  // the ID token's own algorithm, so a value made for RS512 fails in an RS256 token.
  if (at_hash.value && !access_token.empty() &&
      !detail::ConstantTimeEqual(*at_hash.value, jose::HalfHash(token.algorithm, access_token))) {
    return errors::Fail(Refused(ErrIDTokenAtHash, "id token at_hash does not match the access token"));
  }
  out.at_hash = at_hash.value.value_or("");

  // Serialised into strings of its own, so the result stays valid after the payload's buffer is
  // gone.
  for (const auto& member : payload) {
    out.claims.insert_or_assign(std::string(member.key()), json::serialize(member.value()));
  }
  return out;
}

namespace {

// The single place that adds the common prefix to a refusal; the checks themselves return bare
// texts. Wrapping keeps the cause in the chain.
errors::Result<IDTokenClaims> Verified(errors::Result<IDTokenClaims> claims) {
  if (!claims) return errors::Fail(errors::Wrap("failed to verify id token", claims.error()));
  return claims;
}

errors::Result<IDTokenClaims> Unverified(const std::exception& e) {  // allocation failures
  return errors::Fail(errors::Wrap("failed to verify id token", errors::New(e.what())));
}

}  // namespace

errors::Result<IDTokenClaims> RelyingParty::VerifyIDToken(const context::Context& ctx, std::string_view id_token,
                                                          std::string_view expected_nonce,
                                                          std::string_view access_token) const {
  // ERR_TRY returns from the enclosing function, so the steps sit in a lambda and every failure
  // among them passes through Verified.
  const auto verify = [&]() -> errors::Result<IDTokenClaims> {
    // The payload lives only for this call: parse it into a buffer on the
    // stack (claim sets are a few hundred bytes) instead of one heap block
    // per member.
    unsigned char arena[4096];
    // Declared between the buffer and the token so that destruction runs token, resource, buffer.
    // A payload that outgrows the 4096 bytes continues in heap blocks, which the resource frees at
    // the end.
    json::monotonic_resource resource(arena, sizeof arena);
    ParsedIDToken token{.jws = {}, .algorithm = {}, .payload = json::value(json::storage_ptr(&resource))};
    ERR_TRY(ParseIDToken(id_token, token));
    // Comes after parsing, so a malformed token is reported as such even when the provider has no
    // key set.
    if (!keys_) return errors::Fail(ErrNoKeySet);
    ERR_TRY(keys_->Verify(ctx, token.jws, token.algorithm));
    return CheckIDTokenClaims(token, Checks{issuer_, client_id_, clock_}, expected_nonce, access_token);
  };
  try {
    return Verified(verify());
  } catch (const std::exception& e) {
    return Unverified(e);
  }
}

void RelyingParty::VerifyIDTokenAsync(const context::Context& ctx, std::string_view id_token,
                                      std::string_view expected_nonce, std::string_view access_token,
                                      Done<IDTokenClaims> done) const {
  // What the checks after the signature need, kept until the key set has
  // answered: the token's payload in a buffer of its own (as VerifyIDToken
  // keeps it on the stack), and copies of the texts it is checked against.
  struct State {
    // The order of these members matters as it does for the locals in VerifyIDToken. The resource
    // also points into the array, so a State must stay at one address, hence the heap allocation.
    unsigned char arena[4096];
    json::monotonic_resource resource{arena, sizeof arena};
    ParsedIDToken token{.jws = {}, .algorithm = {}, .payload = json::value(json::storage_ptr(&resource))};
    Checks checks;
    std::string expected_nonce;
    std::string access_token;
  };
  std::unique_ptr<State> state;
  // An early refusal is stored and delivered after the try block. Calling `done` inside it would
  // catch an exception thrown by `done` itself and lead to a second call.
  std::optional<errors::Result<IDTokenClaims>> refused;
  try {
    state = std::make_unique<State>();
    state->checks = Checks{issuer_, client_id_, clock_};
    state->expected_nonce = expected_nonce;
    state->access_token = access_token;
    if (auto parsed = ParseIDToken(id_token, state->token); !parsed) {
      refused = Verified(errors::Fail(parsed.error()));
    } else if (!keys_) {
      refused = Verified(errors::Fail(ErrNoKeySet));
    }
  } catch (const std::exception& e) {
    refused = Unverified(e);
  }
  // Refusals found before the key set is asked reach `done` on the calling thread, before this
  // function returns.
  if (refused) return done(std::move(*refused));
  RemoteKeySet& keys = *keys_;
  // Refers into the State, not to the unique_ptr, so it stays valid when the pointer moves into
  // the callback below, for as long as that callback holds it.
  const jose::CompactJWS& jws = state->token.jws;
  const jose::Algorithm algorithm = state->token.algorithm;
  keys.VerifyAsync(
      ctx, jws, algorithm, [state = std::move(state), done = std::move(done)](errors::Status signature) mutable {
        const auto check = [&]() -> errors::Result<IDTokenClaims> {
          if (!signature) return Verified(errors::Fail(signature.error()));
          try {
            return Verified(
                CheckIDTokenClaims(state->token, state->checks, state->expected_nonce, state->access_token));
          } catch (const std::exception& e) {
            return Unverified(e);
          }
        };
        // Called outside the try in `check`, so an exception from `done` is not taken for a failed
        // verification.
        done(check());
      });
}

}  // namespace oidc::rp

/*
 * Turns the JSON text of a claims parameter into two ordered lists of requested claims, and maps a
 * claim name to the scope that releases it. ParseClaimsRequest parses the text and passes each
 * target that is present to ParseTarget, which checks its members one at a time. The first
 * mismatch ends the work and its error goes back unchanged, so a caller gets a complete
 * ClaimsRequest or none. Nothing is kept between calls.
 */
#include "oidc/op/claims_request.hpp"

#include <array>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace oidc::op {
namespace {

errors::Error Invalid(std::string_view why) { return errors::New(std::string(why)); }

errors::Result<std::vector<RequestedClaim>> ParseTarget(std::string_view target, const boost::json::value& value) {
  if (!value.is_object()) return errors::Fail(Invalid(fmt::format("{} must be a JSON object", target)));
  std::vector<RequestedClaim> out;
  // Boost.JSON iterates an object in insertion order, which is what keeps `out` in the client's
  // order.
  for (const auto& [name, wanted] : value.as_object()) {
    RequestedClaim claim{std::string(name), false};
    if (claim.name.empty()) return errors::Fail(Invalid(fmt::format("{} names an empty claim", target)));
    if (wanted.is_object()) {
      const boost::json::object& o = wanted.as_object();
      // Without this member the flag stays false, so {"name":{}} gives the same claim as
      // {"name":null}.
      if (const auto* essential = o.if_contains("essential")) {
        if (!essential->is_bool()) {
          return errors::Fail(Invalid(fmt::format("essential of {} must be a boolean", errors::Quote(claim.name))));
        }
        claim.essential = essential->as_bool();
      }
      // Only the array type is checked: its elements are not looked at, and neither is "value".
      if (const auto* values = o.if_contains("values"); values != nullptr && !values->is_array()) {
        return errors::Fail(Invalid(fmt::format("values of {} must be an array", errors::Quote(claim.name))));
      }
    } else if (!wanted.is_null()) {
      return errors::Fail(Invalid(fmt::format("{} must be null or a JSON object", errors::Quote(claim.name))));
    }
    out.push_back(std::move(claim));
  }
  return out;
}

}  // namespace

errors::Result<ClaimsRequest> ParseClaimsRequest(std::string_view json) {
  boost::system::error_code ec;
  // Boost.JSON bounds the nesting depth, so no input makes the parse recurse
  // without limit.
  const boost::json::value root = boost::json::parse(json, ec);
  // Must come before the type check: a failed parse yields a null value, which would otherwise be
  // reported as "must be a JSON object".
  if (ec) return errors::Fail(Invalid("not valid JSON"));
  if (!root.is_object()) return errors::Fail(Invalid("must be a JSON object"));
  ClaimsRequest out;
  const boost::json::object& o = root.as_object();
  // if_contains gives a null pointer only for an absent member; a "userinfo" that is JSON null
  // still reaches ParseTarget and is refused.
  if (const auto* userinfo = o.if_contains("userinfo")) {
    auto parsed = ParseTarget("userinfo", *userinfo);
    if (!parsed) return errors::Fail(parsed.error());
    out.userinfo = std::move(*parsed);
  }
  if (const auto* id_token = o.if_contains("id_token")) {
    auto parsed = ParseTarget("id_token", *id_token);
    if (!parsed) return errors::Fail(parsed.error());
    out.id_token = std::move(*parsed);
  }
  return out;
}

std::string_view ScopeOfClaim(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kProfile = {
      "name",    "family_name", "given_name", "middle_name", "nickname", "preferred_username", "profile", "picture",
      "website", "gender",      "birthdate",  "zoneinfo",    "locale",   "updated_at"};
  // The match is exact and case-sensitive, so "Name" falls through to the empty result.
  for (std::string_view claim : kProfile) {
    if (name == claim) return "profile";
  }
  if (name == "email" || name == "email_verified") return "email";
  if (name == "address") return "address";
  if (name == "phone_number" || name == "phone_number_verified") return "phone";
  return {};
}

}  // namespace oidc::op

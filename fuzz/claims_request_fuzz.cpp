// A client's claims parameter: oidc::op::ParseClaimsRequest on arbitrary
// text.
//
// Properties: a parsed request names no empty claim, and parsing is a
// function of the text (the same text parses to the same request).

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "oidc/op/claims_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Text(data, size);
  auto parsed = oidc::op::ParseClaimsRequest(text);
  if (!parsed) {
    fuzz::Check(!parsed.error().Text().empty(), "a refusal says why");
    return 0;
  }
  for (const auto* target : {&parsed->userinfo, &parsed->id_token}) {
    for (const oidc::op::RequestedClaim& claim : *target) fuzz::Check(!claim.name.empty(), "no empty claim name");
  }
  auto again = oidc::op::ParseClaimsRequest(text);
  fuzz::Check(again.has_value() && *again == *parsed, "the same text parses to the same request");
  return 0;
}

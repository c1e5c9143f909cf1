// A backend's discovery answer: DecodeDiscoveryConfiguration on arbitrary
// text (what an upstream sends is not ours to trust).
//
// Property: a decoded document prints (ToJSON) as a document that decodes to
// the same members, so printing it again gives the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "oidc/rp/rp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = oidc::rp::DecodeDiscoveryConfiguration(fuzz::Text(data, size));
  if (!doc) return 0;
  const std::string printed = doc->ToJSON();
  auto again = oidc::rp::DecodeDiscoveryConfiguration(printed);
  fuzz::Check(again.has_value(), "the printed document decodes");
  if (again) fuzz::Check(again->ToJSON() == printed, "the printed document decodes to the same members");
  return 0;
}

#include "helpers/redact.hpp"

#include <array>
#include <utility>

#include "http/url.hpp"

namespace helpers {
namespace {

// Query parameters that carry credentials or one-time codes; their values
// must never reach the log.
constexpr std::array<std::string_view, 6> kSecretParameters = {
    "access_token", "refresh_token", "client_secret", "code", "id_token_hint", "token",
};

constexpr std::string_view kRedacted = "REDACTED";

bool IsSecretParameter(std::string_view raw_name) {
  // Compare the decoded name: that is the name the provider's form parser
  // sees, so "acc%65ss_token" must be caught too.
  std::string name;
  if (auto decoded = http::QueryUnescape(raw_name)) {
    name = std::move(*decoded);
  } else {
    name = raw_name;
  }
  for (std::string_view secret : kSecretParameters) {
    if (name == secret) return true;
  }
  return false;
}

}  // namespace

std::string RedactRequestTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  out.reserve(target.size());
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && IsSecretParameter(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace helpers

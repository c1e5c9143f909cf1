#include "http/form.hpp"

#include "http/header.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  const std::string header = r.header.Get("Content-Type");
  std::string_view type = header;
  // The media type without its parameters ("; charset=utf-8") and blanks.
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return EqualFold(TrimOWS(type), "application/x-www-form-urlencoded");
}

}  // namespace

errors::Result<Values> ParseForm(const Request& r) {
  Values out;
  std::optional<errors::Error> problem;
  if (IsFormBody(r)) {
    if (r.body.size() > kMaxFormBodyBytes) return errors::Fail(ErrFormBodyTooLarge);
    out = ParseQuery(r.body, &problem);
    if (problem) return errors::Fail(*problem);
  }
  Values query = ParseQuery(r.url.raw_query, &problem);
  if (problem) return errors::Fail(*problem);
  for (const auto& [key, value] : query) out.Add(key, value);
  return out;
}

}  // namespace http

/*
 * Merges a request's form body and URL query into one set of values and remembers the answer on
 * the request. Form is the core: it reuses r.form_ while Matches holds, otherwise runs Parse and
 * stores the result, error included. ParseForm goes through Form and copies the values out.
 */
#include "http/form.hpp"

#include "http/header.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  const std::string header = r.header.Get("Content-Type");
  // A view into `header`, which must stay a named local so the text outlives the trimming below.
  std::string_view type = header;
  // The media type without its parameters ("; charset=utf-8") and blanks.
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return EqualFold(TrimOWS(type), "application/x-www-form-urlencoded");
}

errors::Result<Values> Parse(const Request& r) {
  Values out;
  std::optional<errors::Error> problem;
  if (IsFormBody(r)) {
    // Checked before parsing, so an oversized body costs no parse; bodies of other types are not
    // measured here.
    if (r.body.size() > kMaxFormBodyBytes) return errors::Fail(ErrFormBodyTooLarge);
    out = ParseQuery(r.body, &problem);
    if (problem) return errors::Fail(*problem);
  }
  Values query = ParseQuery(r.url.raw_query, &problem);
  if (problem) return errors::Fail(*problem);
  // Appending keeps the body's pairs first, so body a=body with query a=q makes Get("a") return
  // "body".
  for (const auto& [key, value] : query) out.Add(key, value);
  return out;
}

}  // namespace

namespace detail {

// What a form was parsed from, and the answer. The body is known by its
// storage and length only: comparing its bytes would cost what parsing does.
struct FormCache {
  std::string method;
  std::string content_type;
  std::string raw_query;
  const char* body_data = nullptr;
  std::size_t body_size = 0;
  errors::Result<Values> parsed;

  [[nodiscard]] bool Matches(const Request& r) const {
    return r.body.data() == body_data && r.body.size() == body_size && r.method == method &&
           r.url.raw_query == raw_query && r.header.Get("Content-Type") == content_type;
  }
};

}  // namespace detail

errors::Result<const Values*> Form(const Request& r) {
  if (!r.form_ || !r.form_->Matches(r)) {
    r.form_ = std::make_shared<const detail::FormCache>(detail::FormCache{
        r.method, r.header.Get("Content-Type"), r.url.raw_query, r.body.data(), r.body.size(), Parse(r)});
  }
  const errors::Result<Values>& parsed = r.form_->parsed;
  if (!parsed) return errors::Fail(parsed.error());
  // Points into the cache r.form_ holds, so a later call that replaces the cache ends its
  // validity.
  return &*parsed;
}

errors::Result<Values> ParseForm(const Request& r) {
  auto form = Form(r);
  if (!form) return errors::Fail(std::move(form).error());
  return **form;
}

}  // namespace http

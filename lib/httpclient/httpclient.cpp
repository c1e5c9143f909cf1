/*
 * Holds the parts of the interface that need no transport: header lookup, the standard reason
 * phrase, and base-class defaults that refuse a POST and run the asynchronous calls inline.
 */
#include "httpclient/httpclient.hpp"

#include <utility>

#include "http/status.hpp"
#include "httpclient/internal/curl.hpp"
#include "strings/strings.hpp"

namespace httpclient {

// The view points into this Response's own string, so it is valid only while the response lives
// and its headers stay unchanged.
std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (strings::EqualFold(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view StatusText(int status_code) { return http::StatusText(status_code); }

errors::Result<Response> HttpFetcher::Post(const context::Context&, std::string url, std::string, const Options&) {
  return errors::Fail(
      errors::New(internal::Prefix(internal::Method::kPost, url) + "POST is not supported by this fetcher"));
}

void HttpFetcher::GetAsync(const context::Context& ctx, std::string url, Options options, Callback done) {
  done(Get(ctx, std::move(url), options));
}

void HttpFetcher::PostAsync(const context::Context& ctx, std::string url, std::string body, Options options,
                            Callback done) {
  done(Post(ctx, std::move(url), std::move(body), options));
}

}  // namespace httpclient

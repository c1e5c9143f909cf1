/*
 * Stores typed values in request contexts under prefixed keys, and answers a request with a whole
 * body while recording the outcome in its context.
 */
#include "helpers/helpers.hpp"

#include <utility>

#include "errors/errors.hpp"

namespace helpers {
namespace {

// Plain-text keys never contain a NUL byte, so nothing else can spell this.
constexpr std::string_view kStoragePrefix{"\0helpers.ContextKey\0", 20};

}  // namespace

std::string ContextKey::StorageKey() const {
  std::string key;
  key.reserve(kStoragePrefix.size() + name_.size());
  key += kStoragePrefix;
  key += name_;
  return key;
}

context::Context WithValue(const context::Context& ctx, const ContextKey& key, std::any value) {
  return ctx.WithValue(key.StorageKey(), std::move(value));
}

void HandleResponse(http::ResponseWriter& w, http::Request& r, int status_code, std::string_view body,
                    const logger::Logger& l) {
  w.WriteHeader(status_code);
  const http::WriteResult written = w.Write(body);
  if (written.error) {
    l.Errorf("Failed to write content to response: {}", errors::Quote(written.error->Text()));
  }
  // Checked apart from the error, so one failed write can log two lines.
  if (written.count != body.size()) {
    l.Errorf("Failed to write the entire response ({}/{})", written.count, body.size());
  }
  // Records the requested length, not the written count: 3 of 5 bytes sent still gives 5.
  r.SetContext(
      WithValue(r.Context(), kResponseInfoKey, ResponseInfo{status_code, static_cast<std::int64_t>(body.size())}));
}

}  // namespace helpers

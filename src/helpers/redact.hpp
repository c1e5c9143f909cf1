#pragma once

// Redaction of credentials in request-targets, for every log line that shows
// one: the access line and any debug line naming the request. One function,
// so that no line hides less than another.

#include <string>
#include <string_view>

namespace helpers {

// `target` with the value of every query parameter named access_token,
// refresh_token, client_secret, code, id_token_hint or token (compared after
// form-decoding the name, so "acc%65ss_token" counts) replaced by REDACTED;
// everything else, empty values included, is kept byte for byte. Pure and
// thread-safe.
[[nodiscard]] std::string RedactRequestTarget(std::string_view target);

}  // namespace helpers

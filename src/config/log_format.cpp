/*
 * Maps the two log encodings to their names and back, ignoring letter case when reading.
 */
#include "config/log_format.hpp"

#include "strings/strings.hpp"

namespace config {

std::string_view LogFormatName(LogFormat format) noexcept {
  return format == LogFormat::kJSON ? std::string_view("json") : std::string_view("console");
}

errors::Result<LogFormat> ParseLogFormat(std::string_view text) {
  if (strings::EqualFold(text, "console")) return LogFormat::kConsole;
  if (strings::EqualFold(text, "json")) return LogFormat::kJSON;
  // Wrapping the sentinel keeps it findable with errors::Is, while the message adds the quoted
  // input to the sentinel's text.
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidLogFormat), "{} {}: want \"console\" or \"json\"",
                                    ErrInvalidLogFormat.text, errors::Quote(text)));
}

}  // namespace config

#include "config/crypto_key.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "strings/base64.hpp"
#include "strings/hex.hpp"

namespace config {

namespace {

// The bytes of one accepted text form, whatever their number.
std::optional<std::string> DecodeKeyText(std::string_view text) {
  if (text.size() == 2 * SymmetricKey().size()) return strings::DecodeHex(text);
  // Either alphabet, never both: a text mixing them fails in each.
  for (const auto alphabet : {strings::Base64Alphabet::kStandard, strings::Base64Alphabet::kURL}) {
    if (auto bytes = strings::DecodeBase64(text, alphabet, strings::Base64Padding::kOptional)) return bytes;
  }
  return std::nullopt;
}

}  // namespace

errors::Result<SymmetricKey> ParseCryptoKey(std::string_view text) {
  const std::optional<std::string> bytes = DecodeKeyText(text);
  SymmetricKey key{};
  if (!bytes || bytes->size() != key.size()) return errors::Fail(ErrInvalidCryptoKey);
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace config

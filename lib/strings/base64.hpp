#pragma once

// Base64 (RFC 4648 §4, standard alphabet) and base64url (§5), one strict
// decoder for every reader.
//
// Decoding accepts only the canonical text of a byte string: the unused low
// bits of the last character must be zero, and padding follows the caller's
// policy. So no two texts decode to the same bytes, and a token, key or
// credential has exactly one spelling. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace strings {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kURL,       // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  kNone,      // no '=' at all
  kRequired,  // '=' up to a multiple of four characters
  kOptional,  // either of the above
};

// `data` in `alphabet`, with '=' padding when `pad`.
[[nodiscard]] std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet, bool pad);

// The bytes `text` encodes, or nullopt when it is not their canonical
// encoding in `alphabet` under `padding` (a character outside the alphabet,
// a length no encoding has, padding against the policy, or non-zero trailing
// bits).
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding);

}  // namespace strings

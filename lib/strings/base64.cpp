/*
 * Turns bytes into base64 text and back by regrouping bits, three bytes to four digits. The
 * encoder picks digits from an alphabet string, and the decoder uses a reverse table built from
 * that same string at compile time, so the two directions agree. Decoding settles length and
 * padding first, then stops at a foreign character, and checks the leftover bits last.
 */
#include "strings/base64.hpp"

#include <array>
#include <cstdint>

namespace strings {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable table{};
  // -1 marks bytes outside the alphabet; zero would not do, being the value of 'A'.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = MakeTable(kStandard);
constexpr DecodeTable kURLTable = MakeTable(kURL);

}  // namespace

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* digits = alphabet == Base64Alphabet::kURL ? kURL : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Goes through unsigned char because a negative char would sign-extend over the other bytes of
  // n.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(digits[(n >> shift) & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero: "fo" gives n = 0x666F00, whose leading digits 25, 38 and 60 spell
  // "Zm8".
  std::uint32_t n = byte(i) << 16;
  if (rest == 2) n |= byte(i + 1) << 8;
  // One byte gives two characters, two bytes give three.
  for (std::size_t k = 0; k <= rest; ++k) out.push_back(digits[(n >> (18 - 6 * k)) & 63]);
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  // Strips at most two '='; a third stays in the body and is refused there.
  std::size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // A remainder of one character carries six bits: no whole byte.
  if (body.size() % 4 == 1) return std::nullopt;
  // Two digits over need two '=', three need one; the outer % 4 turns 4 into 0 for whole groups.
  const std::size_t canonical_pad = (4 - body.size() % 4) % 4;
  switch (padding) {
    case Base64Padding::kNone:
      if (pad != 0) return std::nullopt;
      break;
    case Base64Padding::kRequired:
      if (pad != canonical_pad) return std::nullopt;
      break;
    case Base64Padding::kOptional:
      if (pad != 0 && pad != canonical_pad) return std::nullopt;
      break;
  }
  const DecodeTable& table = alphabet == Base64Alphabet::kURL ? kURLTable : kStandardTable;
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      // Keeps just the bits not yet written: in "Zh", 25 and 33 make 1633, which yields 102 ('f')
      // and leaves 1.
      acc &= (1U << bits) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero, so that one
  // byte string has exactly one text.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace strings

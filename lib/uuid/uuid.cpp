#include "uuid/uuid.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "strings/hex.hpp"
#include "strings/strings.hpp"

namespace uuid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Offsets of the 16 digit pairs inside the 36-character form.
constexpr std::array<std::size_t, UUID::kSize> kPairOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                               19, 21, 24, 26, 28, 30, 32, 34};

bool HexByte(char hi, char lo, std::uint8_t& out) {
  const int byte = strings::HexByteValue(hi, lo);
  if (byte < 0) return false;
  out = static_cast<std::uint8_t>(byte);
  return true;
}

errors::Error InvalidLength(std::size_t n) { return errors::Errorf("invalid UUID length: {}", n); }

// `s` is exactly the 36-character hyphenated form.
errors::Result<UUID> ParseCanonical(std::string_view s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return errors::Fail(ErrInvalidFormat);
  std::array<std::uint8_t, UUID::kSize> bytes{};
  for (std::size_t i = 0; i < UUID::kSize; ++i) {
    if (!HexByte(s[kPairOffsets[i]], s[kPairOffsets[i] + 1], bytes[i])) return errors::Fail(ErrInvalidFormat);
  }
  return UUID(bytes);
}

}  // namespace

std::array<char, UUID::kTextSize> UUID::Chars() const {
  std::array<char, kTextSize> out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHexDigits[bytes_[i] >> 4];
    out[pos++] = kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::string UUID::String() const {
  const auto chars = Chars();
  return std::string(chars.data(), chars.size());
}

namespace {

// Bumped in a forked child so that no thread there hands out bytes the
// parent has buffered (the two processes would draw the same UUIDs).
std::atomic<std::uint64_t> fork_generation{0};
std::once_flag atfork_once;

// Random bytes drawn from the CSPRNG in blocks: one RAND_bytes call costs
// about as much for 512 bytes as for 16, and UUIDs are drawn on every
// authorisation request.
struct RandomBuffer {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t pos = bytes.size();  // bytes[pos..] are unused
  std::uint64_t generation = 0;
};

errors::Status TakeRandom(std::span<std::uint8_t> out) {
  std::call_once(atfork_once, [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  thread_local RandomBuffer buffer;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (buffer.generation != generation) {
    buffer.pos = buffer.bytes.size();
    buffer.generation = generation;
  }
  if (buffer.bytes.size() - buffer.pos < out.size()) {
    if (RAND_bytes(buffer.bytes.data(), static_cast<int>(buffer.bytes.size())) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return errors::Fail(errors::Errorf("uuid: random source failed: {}", buf));
    }
    buffer.pos = 0;
  }
  std::memcpy(out.data(), buffer.bytes.data() + buffer.pos, out.size());
  // Handed-out bytes are not kept in memory.
  OPENSSL_cleanse(buffer.bytes.data() + buffer.pos, out.size());
  buffer.pos += out.size();
  return errors::Ok();
}

}  // namespace

errors::Result<UUID> NewRandom() {
  std::array<std::uint8_t, UUID::kSize> bytes{};
  ERR_TRY(TakeRandom(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

errors::Result<UUID> Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseCanonical(text);
    case 36 + 9:
      if (!strings::EqualFold(text.substr(0, 9), "urn:uuid:")) {
        return errors::Fail(errors::Errorf("invalid urn prefix: {}", errors::Quote(text.substr(0, 9))));
      }
      return ParseCanonical(text.substr(9));
    case 36 + 2:
      // Any one character on each side (normally braces).
      return ParseCanonical(text.substr(1, 36));
    case 32: {
      std::array<std::uint8_t, UUID::kSize> bytes{};
      for (std::size_t i = 0; i < UUID::kSize; ++i) {
        if (!HexByte(text[2 * i], text[2 * i + 1], bytes[i])) return errors::Fail(ErrInvalidFormat);
      }
      return UUID(bytes);
    }
    default:
      return errors::Fail(InvalidLength(text.size()));
  }
}

errors::Result<UUID> FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != UUID::kSize) return errors::Fail(InvalidLength(bytes.size()));
  std::array<std::uint8_t, UUID::kSize> out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return UUID(out);
}

}  // namespace uuid

std::size_t std::hash<uuid::UUID>::operator()(const uuid::UUID& id) const noexcept {
  // The bytes are random for generated UUIDs; fold them FNV-1a style so that
  // hand-written ones (sequential, mostly zero) spread too.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : id.Bytes()) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

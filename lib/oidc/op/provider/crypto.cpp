/*
 * Seals short strings into opaque tokens with AES-256-GCM and opens them again, next to the base64
 * and random helpers this needs. A token is the base64url text of a fresh nonce, the ciphertext
 * and the tag, in that order, and DecryptToken relies on the layout EncryptToken writes. Access
 * tokens are the same thing with "id:subject" as the plaintext. Failures come back as results;
 * those from opening a token carry ErrInvalidToken, those from sealing do not.
 */
#include "oidc/op/provider/crypto.hpp"

#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "jose/jose.hpp"
#include "strings/base64.hpp"

namespace oidc::op {
namespace {

// Both sizes are part of the token layout: changing either makes tokens already issued unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lets each early return below release the context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256-GCM fetched from the default provider once, for the life of the
// process (never freed): EVP_aes_256_gcm() is looked up again in the
// provider's method store, under its lock, by every context it starts.
const EVP_CIPHER* AES256GCM() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // If the fetch fails, the built-in getter's cipher is kept instead.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

errors::Error Invalid(std::string_view why) {
  return errors::Wrapf(ErrInvalidToken, "{}: {}", ErrInvalidToken.text, why);
}

}  // namespace

// Both alphabets go through the one strict codec (canonical trailing bits
// only), so that no two texts decode to the same token or credentials.
std::string Base64URLEncode(std::string_view data) { return jose::Base64URLEncode(data); }

// The codec's own error is replaced by one fixed text.
errors::Result<std::string> Base64URLDecode(std::string_view text) {
  auto decoded = jose::Base64URLDecode(text);
  if (!decoded) return errors::Fail(errors::New("illegal base64 data"));
  return decoded;
}

errors::Result<std::string> Base64StdDecode(std::string_view text) {
  auto decoded = strings::DecodeBase64(text, strings::Base64Alphabet::kStandard, strings::Base64Padding::kRequired);
  if (!decoded) return errors::Fail(errors::New("illegal base64 data"));
  return std::move(*decoded);
}

// Size 0 gives an empty string without asking the random source.
errors::Result<std::string> RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  if (size > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    return errors::Fail(errors::New("random source failed"));
  }
  return out;
}

errors::Result<std::string> EncryptToken(std::string_view plaintext, std::string_view key) {
  // OpenSSL gets the key as a bare pointer without a length, so a shorter key would be read past
  // its end.
  if (key.size() != kSymmetricKeySize) {
    return errors::Fail(errors::Errorf("symmetric key must be {} bytes, got {}", kSymmetricKeySize, key.size()));
  }
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return errors::Fail(errors::Wrap("encrypt token", nonce.error()));
  const auto failed = [] { return errors::Fail(errors::New("encrypt token: cipher failed")); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  // The order matters: the cipher first, then the nonce length, and only then the key and nonce,
  // which are read using that length.
  if (EVP_EncryptInit_ex(ctx.get(), AES256GCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) {
    return failed();
  }
  // A 20-byte plaintext gives 12 + 20 + 16 = 48 bytes, or 64 characters of base64url.
  std::string sealed = *nonce;
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int len = 0;
  // An empty plaintext skips the update and leaves len at 0; the token is then just nonce and tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return failed();
  }
  int final_len = 0;
  // The tag exists only after the final step. GCM's final step writes no text, so the tag goes
  // directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1) {
    return failed();
  }
  return Base64URLEncode(sealed);
}

errors::Result<std::string> DecryptToken(std::string_view token, std::string_view key) {
  if (key.size() != kSymmetricKeySize) return errors::Fail(Invalid("no usable key"));
  auto sealed = Base64URLDecode(token);
  if (!sealed) return errors::Fail(Invalid("not base64url"));
  // Without this check the subtraction below would wrap around for short input. Exactly 28 bytes
  // is valid and means an empty plaintext.
  if (sealed->size() < kNonceSize + kTagSize) return errors::Fail(Invalid("too short"));
  const std::size_t text_size = sealed->size() - kNonceSize - kTagSize;
  auto* data = reinterpret_cast<unsigned char*>(sealed->data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errors::Fail(Invalid("cipher failed"));
  // The nonce is read from the first 12 bytes of the decoded token, through data.
  if (EVP_DecryptInit_ex(ctx.get(), AES256GCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), data) != 1) {
    return errors::Fail(Invalid("cipher failed"));
  }
  std::string plaintext(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int len = 0;
  if (text_size > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, data + kNonceSize, static_cast<int>(text_size)) != 1) {
    return errors::Fail(Invalid("cipher failed"));
  }
  // The expected tag must be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), data + kNonceSize + text_size) !=
      1) {
    return errors::Fail(Invalid("cipher failed"));
  }
  int final_len = 0;
  // Until this succeeds the decrypted bytes are unauthenticated, so plaintext is returned only
  // after it.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
    return errors::Fail(Invalid("authentication failed"));
  }
  return plaintext;
}

// The id must not contain a colon, because DecryptAccessToken splits at the first one; the subject
// may.
errors::Result<std::string> EncryptAccessToken(std::string_view token_id, std::string_view subject,
                                               std::string_view key) {
  std::string plaintext;
  plaintext.reserve(token_id.size() + 1 + subject.size());
  plaintext.append(token_id).append(":").append(subject);
  return EncryptToken(plaintext, key);
}

errors::Result<std::pair<std::string, std::string>> DecryptAccessToken(std::string_view token, std::string_view key) {
  auto plaintext = DecryptToken(token, key);
  if (!plaintext) return errors::Fail(plaintext.error());
  // "t1:a:b" gives "t1" and "a:b". A token that opens correctly but holds no colon was sealed for
  // something else and is refused.
  const std::size_t colon = plaintext->find(':');
  if (colon == std::string::npos) return errors::Fail(Invalid("not an access token"));
  return std::pair<std::string, std::string>(plaintext->substr(0, colon), plaintext->substr(colon + 1));
}

}  // namespace oidc::op

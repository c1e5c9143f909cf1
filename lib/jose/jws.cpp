// Algorithms, base64url, the compact serialisation and token half-hashes.

#include <array>
#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "jose/internal.hpp"
#include "jose/jose.hpp"
#include "strings/base64.hpp"

namespace jose {
namespace detail {
namespace {

// Indexed by Algorithm; the order of the enum.
constexpr std::array<AlgorithmInfo, 10> kAlgorithms{{
    {"RS256", KeyType::kRSA, false, 0, ""},
    {"RS384", KeyType::kRSA, false, 0, ""},
    {"RS512", KeyType::kRSA, false, 0, ""},
    {"PS256", KeyType::kRSA, true, 0, ""},
    {"PS384", KeyType::kRSA, true, 0, ""},
    {"PS512", KeyType::kRSA, true, 0, ""},
    {"ES256", KeyType::kEC, false, 32, "P-256"},
    {"ES384", KeyType::kEC, false, 48, "P-384"},
    {"ES512", KeyType::kEC, false, 66, "P-521"},
    {"EdDSA", KeyType::kOKP, false, 0, "Ed25519"},
}};

BN BigEndian(std::string_view bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

const AlgorithmInfo& Info(Algorithm algorithm) { return kAlgorithms[static_cast<std::size_t>(algorithm)]; }

namespace {

// The digest fetched from the default provider once, for the life of the
// process (never freed): the built-in EVP_sha256() and the like are looked
// up again in the provider's method store, under its lock, by every
// operation they are passed to.
const EVP_MD* Fetched(const char* name, const EVP_MD* built_in) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    ClearOpenSSLErrors();
    return built_in;
  }
  return md;
}

}  // namespace

const EVP_MD* SHA256() {
  static const EVP_MD* const md = Fetched("SHA2-256", EVP_sha256());
  return md;
}

const EVP_MD* SHA384() {
  static const EVP_MD* const md = Fetched("SHA2-384", EVP_sha384());
  return md;
}

const EVP_MD* SHA512() {
  static const EVP_MD* const md = Fetched("SHA2-512", EVP_sha512());
  return md;
}

const EVP_MD* Digest(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kRS256:
    case Algorithm::kPS256:
    case Algorithm::kES256:
      return SHA256();
    case Algorithm::kRS384:
    case Algorithm::kPS384:
    case Algorithm::kES384:
      return SHA384();
    case Algorithm::kRS512:
    case Algorithm::kPS512:
    case Algorithm::kES512:
      return SHA512();
    case Algorithm::kEdDSA:
      break;
  }
  return nullptr;
}

MDCtx CopyOperation(const EVP_MD_CTX* set_up) {
  if (set_up == nullptr) return nullptr;
  MDCtx copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), set_up) != 1) {
    ClearOpenSSLErrors();
    return nullptr;
  }
  return copy;
}

int CurveWidth(std::string_view crv) {
  if (crv == "P-256") return 32;
  if (crv == "P-384") return 48;
  if (crv == "P-521") return 66;
  return 0;
}

errors::Error MalformedKey(std::string_view why) { return errors::Wrapf(ErrMalformed, "malformed key: {}", why); }

errors::Error Mismatch(std::string_view why) {
  return errors::Wrapf(ErrKeyMismatch, "{}: {}", ErrKeyMismatch.text, why);
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

std::string RawToDER(std::string_view raw, int width) {
  if (width <= 0 || raw.size() != 2 * static_cast<std::size_t>(width)) return "";
  const auto half = static_cast<std::size_t>(width);
  ECDSASig sig(ECDSA_SIG_new());
  BN r = BigEndian(raw.substr(0, half));
  BN s = BigEndian(raw.substr(half));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return "";
  // The signature owns both numbers now.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string DERToRaw(std::string_view der, int width) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSASig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return "";
  std::string out(2 * static_cast<std::size_t>(width), '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), buf, width) != width ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), buf + width, width) != width) {
    return "";
  }
  return out;
}

}  // namespace detail

namespace {

errors::Error Malformed(std::string_view why) { return errors::Wrapf(ErrMalformed, "{}: {}", ErrMalformed.text, why); }

// One base64url part of a token, decoded; `what` names it in the error.
errors::Result<std::string> DecodePart(std::string_view part, std::string_view what) {
  auto raw = Base64URLDecode(part);
  if (!raw) return errors::Fail(errors::Wrapf(raw.error(), "{}: {}: {}", ErrMalformed.text, what, raw.error().Text()));
  return raw;
}

// An optional string member: "" when absent, an error when of another type.
errors::Result<std::string> OptionalString(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return errors::Fail(Malformed(fmt::format("header member \"{}\" is not a string", name)));
  return std::string(value->as_string());
}

}  // namespace

std::string_view Name(Algorithm algorithm) {
  const auto index = static_cast<std::size_t>(algorithm);
  return index < detail::kAlgorithms.size() ? detail::kAlgorithms[index].name : std::string_view();
}

std::optional<Algorithm> ParseAlgorithm(std::string_view name) {
  for (std::size_t i = 0; i < detail::kAlgorithms.size(); ++i) {
    if (detail::kAlgorithms[i].name == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

std::string Base64URLEncode(std::string_view data) {
  return strings::EncodeBase64(data, strings::Base64Alphabet::kURL, false);
}

errors::Result<std::string> Base64URLDecode(std::string_view text) {
  auto decoded = strings::DecodeBase64(text, strings::Base64Alphabet::kURL, strings::Base64Padding::kNone);
  if (!decoded) return errors::Fail(errors::Error::WithCause("illegal base64url data", ErrMalformed));
  return std::move(*decoded);
}

errors::Result<CompactJWS> ParseCompact(std::string_view token) {
  if (token.size() > kMaxTokenBytes) {
    return errors::Fail(Malformed(fmt::format("token of {} bytes exceeds {}", token.size(), kMaxTokenBytes)));
  }
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return errors::Fail(Malformed("not three dot-separated parts"));
  }
  auto header_json = DecodePart(token.substr(0, first), "header");
  if (!header_json) return errors::Fail(header_json.error());
  boost::system::error_code ec;
  boost::json::value header_value = boost::json::parse(*header_json, ec);
  if (ec || !header_value.is_object()) return errors::Fail(Malformed("header is not a JSON object"));
  const boost::json::object* header = &header_value.as_object();
  // RFC 7515 §4.1.11: a recipient must refuse extensions it does not
  // understand, and this module understands none.
  if (header->contains("crit")) return errors::Fail(Malformed("critical header parameters are not supported"));
  const auto* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return errors::Fail(Malformed("header has no string \"alg\""));

  CompactJWS jws;
  jws.alg = std::string(alg->as_string());
  auto kid = OptionalString(*header, "kid");
  if (!kid) return errors::Fail(kid.error());
  jws.kid = std::move(*kid);
  auto typ = OptionalString(*header, "typ");
  if (!typ) return errors::Fail(typ.error());
  jws.typ = std::move(*typ);

  auto payload = DecodePart(token.substr(first + 1, second - first - 1), "payload");
  if (!payload) return errors::Fail(payload.error());
  auto signature = DecodePart(token.substr(second + 1), "signature");
  if (!signature) return errors::Fail(signature.error());
  jws.signing_input = std::string(token.substr(0, second));
  jws.header_json = std::move(*header_json);
  jws.payload = std::move(*payload);
  jws.signature = std::move(*signature);
  return jws;
}

errors::Status Verify(const CompactJWS& jws, const PublicKey& key) {
  const auto algorithm = ParseAlgorithm(jws.alg);
  if (!algorithm) {
    return errors::Fail(
        errors::Wrapf(ErrUnsupportedAlgorithm, "{}: {}", ErrUnsupportedAlgorithm.text, errors::Quote(jws.alg)));
  }
  return key.Verify(*algorithm, jws.signing_input, jws.signature);
}

errors::Result<std::string> SignCompact(const PrivateKey& key, Algorithm algorithm, std::string_view kid,
                                        std::string_view payload) {
  std::string header = R"({"alg":")";
  header.append(Name(algorithm)).append("\"");
  if (!kid.empty()) header.append(R"(,"kid":)").append(boost::json::serialize(boost::json::string(kid)));
  header.append(R"(,"typ":"JWT"})");
  std::string token = Base64URLEncode(header);
  token.push_back('.');
  token.append(Base64URLEncode(payload));
  auto signature = key.Sign(algorithm, token);
  if (!signature) return errors::Fail(signature.error());
  token.push_back('.');
  token.append(Base64URLEncode(*signature));
  return token;
}

std::string HalfHash(Algorithm algorithm, std::string_view value) {
  const EVP_MD* md = detail::Digest(algorithm);
  // Ed25519 signs with SHA-512 internally, so its half-hash uses SHA-512.
  if (md == nullptr) md = detail::SHA512();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(value.data(), value.size(), digest, &len, md, nullptr) != 1) {
    detail::ClearOpenSSLErrors();
    return "";
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len / 2));
}

}  // namespace jose

// JSON Web Keys and key sets, thumbprints, and the OpenSSL key objects behind
// PublicKey and PrivateKey.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "jose/internal.hpp"
#include "jose/jose.hpp"

namespace jose {
namespace {

using detail::BN;
using detail::KeyType;
using detail::MalformedKey;
using detail::MDCtx;
using detail::Mismatch;
using detail::PKey;
using detail::PKeyCtx;

struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Bld = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

constexpr int kMinRSABits = 2048;
constexpr int kMaxRSABits = 8192;
constexpr int kMaxRSAExponentBits = 64;
constexpr std::size_t kEd25519KeyBytes = 32;

// The required members of each key type other than "kty" (RFC 7518 §6,
// RFC 8037 §2), in name order, which is also their thumbprint order.
const std::vector<std::string_view>* RequiredMembers(std::string_view kty) {
  static const std::vector<std::string_view> kRSA{"e", "n"};
  static const std::vector<std::string_view> kEC{"crv", "x", "y"};
  static const std::vector<std::string_view> kOKP{"crv", "x"};
  if (kty == "RSA") return &kRSA;
  if (kty == "EC") return &kEC;
  if (kty == "OKP") return &kOKP;
  return nullptr;
}

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kEC:
      return "EC";
    case KeyType::kOKP:
      return "OKP";
  }
  return "";
}

// The reason of OpenSSL's most recent error on this thread, and an empty queue.
std::string OpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  std::string out = reason != nullptr ? reason : "unknown OpenSSL error";
  detail::ClearOpenSSLErrors();
  return out;
}

std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string BNBytes(const BIGNUM* bn, int width = 0) {
  const int size = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size) != size) return "";
  return out;
}

// A key member decoded from base64url; `name` appears in the error.
errors::Result<std::string> Member(const JWK& jwk, std::string_view name) {
  auto it = jwk.params.find(std::string(name));
  if (it == jwk.params.end()) return errors::Fail(MalformedKey(fmt::format("missing member \"{}\"", name)));
  auto decoded = Base64URLDecode(it->second);
  if (!decoded) {
    return errors::Fail(
        errors::Wrapf(decoded.error(), "malformed key: member \"{}\": {}", name, decoded.error().Text()));
  }
  return decoded;
}

errors::Result<PKey> FromData(const char* type, const Bld& bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errors::Fail(MalformedKey(fmt::format("{} key: {}", type, OpenSSLReason())));
  }
  return PKey(pkey);
}

errors::Result<PKey> RSAFromJWK(const JWK& jwk) {
  auto n_bytes = Member(jwk, "n");
  if (!n_bytes) return errors::Fail(n_bytes.error());
  auto e_bytes = Member(jwk, "e");
  if (!e_bytes) return errors::Fail(e_bytes.error());
  BN n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes->data()), static_cast<int>(n_bytes->size()), nullptr));
  BN e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes->data()), static_cast<int>(e_bytes->size()), nullptr));
  if (!n || !e) return errors::Fail(MalformedKey("RSA members do not convert"));
  const int bits = BN_num_bits(n.get());
  if (bits < kMinRSABits || bits > kMaxRSABits) {
    return errors::Fail(
        MalformedKey(fmt::format("RSA modulus has {} bits, {} to {} are accepted", bits, kMinRSABits, kMaxRSABits)));
  }
  // A large exponent would make every verification as costly as signing; an
  // even one or 1 makes no RSA key at all.
  if (!BN_is_odd(n.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_num_bits(e.get()) > kMaxRSAExponentBits) {
    return errors::Fail(MalformedKey("RSA exponent or modulus is not usable"));
  }
  Bld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return errors::Fail(MalformedKey(fmt::format("RSA key: {}", OpenSSLReason())));
  }
  return FromData("RSA", bld);
}

errors::Result<PKey> ECFromJWK(const JWK& jwk, const std::string& crv) {
  const int width = detail::CurveWidth(crv);
  if (width == 0) return errors::Fail(MalformedKey(fmt::format("unsupported EC curve {}", errors::Quote(crv))));
  auto x = Member(jwk, "x");
  if (!x) return errors::Fail(x.error());
  auto y = Member(jwk, "y");
  if (!y) return errors::Fail(y.error());
  // RFC 7518 §6.2.1.2: each coordinate is exactly the curve's width.
  if (x->size() != static_cast<std::size_t>(width) || y->size() != static_cast<std::size_t>(width)) {
    return errors::Fail(MalformedKey(fmt::format("{} coordinates must be {} bytes each", crv, width)));
  }
  std::string point(1, '\x04');  // uncompressed form: 0x04 || x || y
  point.append(*x).append(*y);
  Bld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return errors::Fail(MalformedKey(fmt::format("EC key: {}", OpenSSLReason())));
  }
  auto pkey = FromData("EC", bld);
  if (!pkey) return errors::Fail(pkey.error());
  // fromdata already refuses a point off the curve; the explicit check also
  // covers the point at infinity and the subgroup, whatever the provider does.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return errors::Fail(MalformedKey(fmt::format("{} point is not on the curve: {}", crv, OpenSSLReason())));
  }
  return pkey;
}

errors::Result<PKey> OKPFromJWK(const JWK& jwk, const std::string& crv) {
  if (crv != "Ed25519") return errors::Fail(MalformedKey(fmt::format("unsupported OKP curve {}", errors::Quote(crv))));
  auto x = Member(jwk, "x");
  if (!x) return errors::Fail(x.error());
  if (x->size() != kEd25519KeyBytes) {
    return errors::Fail(MalformedKey(fmt::format("Ed25519 public key must be {} bytes", kEd25519KeyBytes)));
  }
  Bld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x->data(), x->size()) != 1) {
    return errors::Fail(MalformedKey(fmt::format("Ed25519 key: {}", OpenSSLReason())));
  }
  return FromData("ED25519", bld);
}

// The OpenSSL group name of an EC key as a JWK curve name, empty when the
// curve is none of the three JWS curves.
std::string CurveOf(EVP_PKEY* pkey) {
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    detail::ClearOpenSSLErrors();
    return "";
  }
  const std::string_view group(name, len);
  if (group == "prime256v1" || group == "P-256") return "P-256";
  if (group == "secp384r1" || group == "P-384") return "P-384";
  if (group == "secp521r1" || group == "P-521") return "P-521";
  return "";
}

// Takes a private key from OpenSSL if it is one this module signs with.
errors::Result<PrivateKey::Impl> Classify(PKey pkey) {
  PrivateKey::Impl impl;
  if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    const int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits < kMinRSABits || bits > kMaxRSABits) {
      return errors::Fail(
          MalformedKey(fmt::format("RSA modulus has {} bits, {} to {} are accepted", bits, kMinRSABits, kMaxRSABits)));
    }
    impl.type = KeyType::kRSA;
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    impl.type = KeyType::kEC;
    impl.crv = CurveOf(pkey.get());
    if (impl.crv.empty()) return errors::Fail(MalformedKey("EC key is not on P-256, P-384 or P-521"));
  } else if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    impl.type = KeyType::kOKP;
    impl.crv = "Ed25519";
  } else {
    return errors::Fail(MalformedKey("not an RSA, EC or Ed25519 key"));
  }
  impl.pkey = std::move(pkey);
  return impl;
}

// Whether `type`/`crv` can make `algorithm`; the refusal names both.
errors::Status Fits(KeyType type, const std::string& crv, Algorithm algorithm, std::string_view verb) {
  const auto& info = detail::Info(algorithm);
  if (info.key_type != type) {
    return errors::Fail(Mismatch(fmt::format("{} key cannot {} {}", KeyTypeName(type), verb, info.name)));
  }
  if (!info.curve.empty() && info.curve != crv) {
    return errors::Fail(Mismatch(fmt::format("{} key cannot {} {}", crv, verb, info.name)));
  }
  return errors::Ok();
}

bool KnownAlgorithm(Algorithm algorithm) { return !Name(algorithm).empty(); }

// Sets the RSASSA-PSS parameters of RFC 7518 §3.5: MGF1 with the signing
// digest (OpenSSL's default) and a salt as long as the digest.
bool SetPSS(EVP_PKEY_CTX* pctx) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

// Never asks for a passphrase: an encrypted key is refused, not prompted for.
int NoPassphrase(char*, int, int, void*) { return -1; }

std::string SerializeString(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

errors::Result<std::vector<JWK>> ParseJWKSet(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec) return errors::Fail(errors::Wrapf(ErrMalformed, "malformed key set: {}", ec.message()));
  const auto* keys = doc.is_object() ? doc.as_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) {
    return errors::Fail(errors::Wrapf(ErrMalformed, "malformed key set: no \"keys\" array"));
  }
  std::vector<JWK> out;
  for (const auto& entry : keys->as_array()) {
    if (!entry.is_object()) continue;
    const auto& object = entry.as_object();
    // A member that is absent reads as empty; one of another type makes the
    // key one we do not understand.
    bool usable = true;
    auto text = [&](std::string_view name) {
      const auto* value = object.if_contains(name);
      if (value == nullptr) return std::string();
      if (!value->is_string()) {
        usable = false;
        return std::string();
      }
      return std::string(value->as_string());
    };
    JWK jwk;
    jwk.kty = text("kty");
    jwk.kid = text("kid");
    jwk.alg = text("alg");
    jwk.use = text("use");
    const auto* required = RequiredMembers(jwk.kty);
    if (required == nullptr) continue;
    for (std::string_view name : *required) {
      std::string value = text(name);
      if (value.empty()) usable = false;
      jwk.params.emplace(std::string(name), std::move(value));
    }
    if (usable) out.push_back(std::move(jwk));
  }
  return out;
}

std::string JWKSetJSON(const std::vector<JWK>& keys) {
  boost::json::array array;
  array.reserve(keys.size());
  for (const JWK& key : keys) {
    boost::json::object object;
    auto put = [&](std::string_view name, const std::string& value) {
      if (!value.empty()) object[name] = value;
    };
    put("kty", key.kty);
    put("kid", key.kid);
    put("use", key.use);
    put("alg", key.alg);
    for (const auto& [name, value] : key.params) put(name, value);
    array.emplace_back(std::move(object));
  }
  boost::json::object doc;
  doc["keys"] = std::move(array);
  return boost::json::serialize(doc);
}

std::string Thumbprint(const JWK& key) {
  // The members of RFC 7638 §3.2 with "kty" among them, all in name order;
  // for a key type this module does not know, every member it carries.
  std::map<std::string_view, std::string_view> members;
  members.emplace("kty", key.kty);
  if (const auto* required = RequiredMembers(key.kty)) {
    for (std::string_view name : *required) {
      auto it = key.params.find(std::string(name));
      members.emplace(name, it == key.params.end() ? std::string_view() : std::string_view(it->second));
    }
  } else {
    for (const auto& [name, value] : key.params) members.emplace(name, value);
  }
  std::string json = "{";
  for (const auto& [name, value] : members) {
    if (json.size() > 1) json.push_back(',');
    json.append(SerializeString(name)).push_back(':');
    json.append(SerializeString(value));
  }
  json.push_back('}');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(json.data(), json.size(), digest, &len, detail::SHA256(), nullptr) != 1) {
    detail::ClearOpenSSLErrors();
    return "";
  }
  return Base64URLEncode(Bytes(digest, len));
}

errors::Result<PublicKey> PublicKey::FromJWK(const JWK& jwk) {
  auto impl = std::make_shared<Impl>();
  errors::Result<PKey> pkey =
      errors::Fail(MalformedKey(fmt::format("unsupported key type {}", errors::Quote(jwk.kty))));
  const auto crv = jwk.params.find("crv");
  const std::string curve = crv == jwk.params.end() ? "" : crv->second;
  if (jwk.kty == "RSA") {
    impl->type = KeyType::kRSA;
    pkey = RSAFromJWK(jwk);
  } else if (jwk.kty == "EC") {
    impl->type = KeyType::kEC;
    pkey = ECFromJWK(jwk, curve);
  } else if (jwk.kty == "OKP") {
    impl->type = KeyType::kOKP;
    pkey = OKPFromJWK(jwk, curve);
  }
  if (!pkey) return errors::Fail(pkey.error());
  impl->pkey = std::move(*pkey);
  if (impl->type != KeyType::kRSA) impl->crv = curve;
  impl->alg = jwk.alg;
  PublicKey key;
  key.impl_ = std::move(impl);
  key.jwk_ = jwk;
  return key;
}

errors::Status PublicKey::Verify(Algorithm algorithm, std::string_view signing_input,
                                 std::string_view signature) const {
  if (!KnownAlgorithm(algorithm)) return errors::Fail(ErrUnsupportedAlgorithm);
  if (!impl_) return errors::Fail(Mismatch("empty key"));
  ERR_TRY(Fits(impl_->type, impl_->crv, algorithm, "verify"));
  const auto& info = detail::Info(algorithm);
  if (!impl_->alg.empty() && impl_->alg != info.name) {
    return errors::Fail(Mismatch(fmt::format("key is for {}, not {}", errors::Quote(impl_->alg), info.name)));
  }
  if (jwk_.use == "enc") return errors::Fail(Mismatch("key is for encryption"));

  std::string der;
  if (info.key_type == KeyType::kEC) {
    // A raw signature of any other length is not one of this curve's.
    der = detail::RawToDER(signature, info.ec_width);
    if (der.empty()) return errors::Fail(ErrSignatureInvalid);
    signature = der;
  }
  const auto setup = [&](EVP_PKEY* pkey) -> MDCtx {
    MDCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, detail::Digest(algorithm), nullptr, pkey) != 1 ||
        (info.pss && !SetPSS(pctx))) {
      return nullptr;
    }
    return ctx;
  };
  MDCtx ctx = detail::CopyOperation(impl_->verifiers->Get(algorithm, impl_->pkey.get(), setup));
  if (!ctx) ctx = setup(impl_->pkey.get());
  if (!ctx) return errors::Fail(errors::Errorf("failed to start verification: {}", OpenSSLReason()));
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    detail::ClearOpenSSLErrors();
    return errors::Fail(ErrSignatureInvalid);
  }
  return errors::Ok();
}

errors::Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  if (bits < kMinRSABits || bits > kMaxRSABits) {
    return errors::Fail(
        MalformedKey(fmt::format("RSA keys have {} to {} bits, not {}", kMinRSABits, kMaxRSABits, bits)));
  }
  PKey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!pkey) return errors::Fail(errors::Errorf("failed to generate RSA key: {}", OpenSSLReason()));
  auto impl = Classify(std::move(pkey));
  if (!impl) return errors::Fail(impl.error());
  PrivateKey key;
  key.impl_ = std::make_shared<const Impl>(std::move(*impl));
  return key;
}

errors::Result<PrivateKey> PrivateKey::GenerateCurve(std::string_view curve) {
  PKey pkey;
  if (curve == "Ed25519") {
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else if (detail::CurveWidth(curve) != 0) {
    const std::string name(curve);
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()));
  } else {
    return errors::Fail(MalformedKey(fmt::format("unsupported curve {}", errors::Quote(curve))));
  }
  if (!pkey) return errors::Fail(errors::Errorf("failed to generate {} key: {}", curve, OpenSSLReason()));
  auto impl = Classify(std::move(pkey));
  if (!impl) return errors::Fail(impl.error());
  PrivateKey key;
  key.impl_ = std::make_shared<const Impl>(std::move(*impl));
  return key;
}

errors::Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  // Only unencrypted PKCS#8: the traditional per-type forms and encrypted
  // keys are refused here rather than half-supported.
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
  const std::size_t start = pem.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || pem.substr(start, kBegin.size()) != kBegin) {
    return errors::Fail(MalformedKey("not a PKCS#8 PEM private key"));
  }
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return errors::Fail(MalformedKey("PEM text too large"));
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::Fail(errors::Errorf("failed to read PEM: {}", OpenSSLReason()));
  PKey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!pkey) {
    // OpenSSL's reason is about the encoding, never about the key's value.
    return errors::Fail(MalformedKey(fmt::format("PEM private key does not parse: {}", OpenSSLReason())));
  }
  auto impl = Classify(std::move(pkey));
  if (!impl) return errors::Fail(impl.error());
  PrivateKey key;
  key.impl_ = std::make_shared<const Impl>(std::move(*impl));
  return key;
}

errors::Result<std::string> PrivateKey::ToPEM() const {
  if (!impl_) return errors::Fail(errors::New("failed to write PEM: empty key"));
  // Secure-heap memory is cleansed when freed, so no copy of the key lingers
  // in released pages.
  BIOPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::Fail(errors::Errorf("failed to write PEM: {}", OpenSSLReason()));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return errors::Fail(errors::New("failed to write PEM: no output"));
  return std::string(data, static_cast<std::size_t>(len));
}

JWK PrivateKey::PublicJWK(std::string_view kid, std::string_view alg) const {
  JWK jwk;
  jwk.kid = std::string(kid);
  jwk.alg = std::string(alg);
  jwk.use = "sig";
  if (!impl_) return jwk;
  EVP_PKEY* pkey = impl_->pkey.get();
  jwk.kty = std::string(KeyTypeName(impl_->type));
  auto bn_member = [&](const char* param, std::string_view name, int width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) {
      detail::ClearOpenSSLErrors();
      return;
    }
    BN bn(raw);
    jwk.params.emplace(std::string(name), Base64URLEncode(BNBytes(bn.get(), width)));
  };
  switch (impl_->type) {
    case KeyType::kRSA:
      bn_member(OSSL_PKEY_PARAM_RSA_N, "n", 0);
      bn_member(OSSL_PKEY_PARAM_RSA_E, "e", 0);
      break;
    case KeyType::kEC: {
      const int width = detail::CurveWidth(impl_->crv);
      jwk.params.emplace("crv", impl_->crv);
      bn_member(OSSL_PKEY_PARAM_EC_PUB_X, "x", width);
      bn_member(OSSL_PKEY_PARAM_EC_PUB_Y, "y", width);
      break;
    }
    case KeyType::kOKP: {
      unsigned char x[kEd25519KeyBytes];
      std::size_t len = 0;
      jwk.params.emplace("crv", impl_->crv);
      if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, x, sizeof x, &len) == 1) {
        jwk.params.emplace("x", Base64URLEncode(Bytes(x, len)));
      } else {
        detail::ClearOpenSSLErrors();
      }
      break;
    }
  }
  return jwk;
}

errors::Result<std::string> PrivateKey::Sign(Algorithm algorithm, std::string_view signing_input) const {
  if (!KnownAlgorithm(algorithm)) return errors::Fail(ErrUnsupportedAlgorithm);
  if (!impl_) return errors::Fail(Mismatch("empty key"));
  ERR_TRY(Fits(impl_->type, impl_->crv, algorithm, "make"));
  const auto& info = detail::Info(algorithm);
  const auto setup = [&](EVP_PKEY* pkey) -> MDCtx {
    MDCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, detail::Digest(algorithm), nullptr, pkey) != 1 ||
        (info.pss && !SetPSS(pctx))) {
      return nullptr;
    }
    return ctx;
  };
  // A copy of the key's set-up context; a context of its own when there is
  // none (OpenSSL could not copy it).
  MDCtx ctx = detail::CopyOperation(impl_->signers->Get(algorithm, impl_->pkey.get(), setup));
  if (!ctx) ctx = setup(impl_->pkey.get());
  if (!ctx) return errors::Fail(errors::Errorf("failed to start signing: {}", OpenSSLReason()));
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  // The key's maximum signature size: one signing call instead of a sizing
  // call first.
  std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(impl_->pkey.get()));
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, input,
                     signing_input.size()) != 1) {
    return errors::Fail(errors::Errorf("failed to sign: {}", OpenSSLReason()));
  }
  signature.resize(len);
  if (info.key_type == KeyType::kEC) {
    std::string raw = detail::DERToRaw(signature, info.ec_width);
    if (raw.empty()) return errors::Fail(errors::New("failed to sign: OpenSSL made no ECDSA signature"));
    return raw;
  }
  return signature;
}

}  // namespace jose

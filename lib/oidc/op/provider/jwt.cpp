// Verification of signed tokens (JWS compact serialisation, RFC 7515) with
// public JSON Web Keys: the provider's own keys for ID-token hints and JWT
// access tokens, a client's key for its assertions.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"

namespace oidc::op::detail {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct JWT {
  std::string signing_input;  // header "." payload, as received
  std::string signature;
  std::string alg;
  std::string kid;
  boost::json::object payload;
};

errors::Error Malformed() { return errors::New("malformed token"); }

errors::Result<boost::json::object> DecodeObject(std::string_view part) {
  auto raw = Base64URLDecode(part);
  if (!raw) return errors::Fail(Malformed());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return errors::Fail(Malformed());
  return std::move(v.as_object());
}

std::string StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

std::vector<std::string> Audience(const boost::json::object& o) {
  std::vector<std::string> out;
  auto it = o.find("aud");
  if (it == o.end()) return out;
  if (it->value().is_string()) out.emplace_back(it->value().as_string());
  if (it->value().is_array()) {
    for (const auto& v : it->value().as_array()) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  }
  return out;
}

errors::Result<JWT> ParseJWT(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return errors::Fail(Malformed());
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return errors::Fail(Malformed());
  }
  auto header = DecodeObject(token.substr(0, first));
  if (!header) return errors::Fail(header.error());
  auto payload = DecodeObject(token.substr(first + 1, second - first - 1));
  if (!payload) return errors::Fail(payload.error());
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return errors::Fail(Malformed());
  JWT jwt;
  jwt.signing_input = std::string(token.substr(0, second));
  jwt.signature = std::move(*signature);
  jwt.alg = StringMember(*header, "alg");
  jwt.kid = StringMember(*header, "kid");
  jwt.payload = std::move(*payload);
  return jwt;
}

std::unique_ptr<BIGNUM, BNFree> ToBN(const std::string& bytes) {
  return std::unique_ptr<BIGNUM, BNFree>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

std::string Param(const JSONWebKey& key, const std::string& name) {
  auto it = key.params.find(name);
  if (it == key.params.end()) return "";
  auto decoded = Base64URLDecode(it->second);
  return decoded ? *decoded : "";
}

PKey FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PKey(pkey);
}

PKey PublicKey(const JSONWebKey& key) {
  if (key.kty == "RSA") {
    auto n = ToBN(Param(key, "n"));
    auto e = ToBN(Param(key, "e"));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      return nullptr;
    }
    return FromData("RSA", bld.get());
  }
  if (key.kty == "EC") {
    auto crv = key.params.find("crv");
    if (crv == key.params.end()) return nullptr;
    // Uncompressed point: 0x04, then X and Y.
    std::string point(1, '\x04');
    point.append(Param(key, "x")).append(Param(key, "y"));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv->second.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return nullptr;
    }
    return FromData("EC", bld.get());
  }
  if (key.kty == "OKP") {
    auto crv = key.params.find("crv");
    if (crv == key.params.end() || crv->second != "Ed25519") return nullptr;
    std::string x = Param(key, "x");
    return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                            x.size()));
  }
  return nullptr;
}

// JWS ECDSA signatures are r || s; OpenSSL wants DER.
std::string ECDSAToDER(const std::string& raw) {
  if (raw.empty() || raw.size() % 2 != 0) return "";
  const std::size_t half = raw.size() / 2;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = ToBN(raw.substr(0, half)).release();
  BIGNUM* s = ToBN(raw.substr(half)).release();
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return "";
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool VerifySignature(const JWT& jwt, const JSONWebKey& key) {
  const std::string& alg = jwt.alg;
  if (!key.alg.empty() && key.alg != alg) return false;
  const EVP_MD* md = nullptr;
  std::string kty;
  bool pss = false;
  if (alg == "RS256" || alg == "PS256" || alg == "ES256") md = EVP_sha256();
  if (alg == "RS384" || alg == "PS384" || alg == "ES384") md = EVP_sha384();
  if (alg == "RS512" || alg == "PS512" || alg == "ES512") md = EVP_sha512();
  if (alg.starts_with("RS")) kty = "RSA";
  if (alg.starts_with("PS")) kty = "RSA", pss = true;
  if (alg.starts_with("ES")) kty = "EC";
  if (alg == "EdDSA") kty = "OKP";
  if (kty.empty() || (md == nullptr && kty != "OKP") || key.kty != kty) return false;
  PKey pkey = PublicKey(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) != 1) return false;
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  const std::string signature = kty == "EC" ? ECDSAToDER(jwt.signature) : jwt.signature;
  if (signature.empty()) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(jwt.signing_input.data()),
                          jwt.signing_input.size()) == 1;
}

bool Expired(const boost::json::object& payload) {
  auto it = payload.find("exp");
  if (it == payload.end()) return false;
  double exp = 0;
  if (it->value().is_int64())
    exp = static_cast<double>(it->value().as_int64());
  else if (it->value().is_uint64())
    exp = static_cast<double>(it->value().as_uint64());
  else if (it->value().is_double())
    exp = it->value().as_double();
  else
    return true;
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return exp < now;
}

}  // namespace

errors::Result<VerifiedToken> VerifyProviderToken(const State& s, const context::Context& ctx, std::string_view token,
                                                  bool check_expiry) {
  auto jwt = ParseJWT(token);
  if (!jwt) return errors::Fail(jwt.error());
  auto keys = s.storage->KeySet(ctx);
  if (!keys) return errors::Fail(errors::Wrap("unable to fetch keys", keys.error()));
  bool verified = false;
  for (const JSONWebKey& key : *keys) {
    if (!jwt->kid.empty() && !key.kid.empty() && key.kid != jwt->kid) continue;
    if (VerifySignature(*jwt, key)) {
      verified = true;
      break;
    }
  }
  if (!verified) return errors::Fail(errors::New("signature invalid"));
  if (StringMember(jwt->payload, "iss") != s.issuer) return errors::Fail(errors::New("issuer does not match"));
  if (check_expiry && Expired(jwt->payload)) return errors::Fail(errors::New("token has expired"));
  VerifiedToken out;
  out.subject = StringMember(jwt->payload, "sub");
  out.token_id = StringMember(jwt->payload, "jti");
  out.authorized_party = StringMember(jwt->payload, "azp");
  out.audience = Audience(jwt->payload);
  return out;
}

errors::Result<VerifiedAssertion> VerifyClientJWT(const State& s, const context::Context& ctx,
                                                  std::string_view jwt_text, std::string_view endpoint_url) {
  auto jwt = ParseJWT(jwt_text);
  if (!jwt) return errors::Fail(jwt.error());
  VerifiedAssertion out{StringMember(jwt->payload, "iss"), StringMember(jwt->payload, "sub")};
  if (out.issuer.empty()) return errors::Fail(errors::New("assertion has no issuer"));
  auto key = s.storage->GetKeyByIDAndClientID(ctx, jwt->kid, out.issuer);
  if (!key) return errors::Fail(errors::Wrap("unable to get key", key.error()));
  if (!VerifySignature(*jwt, *key)) return errors::Fail(errors::New("signature invalid"));
  const auto aud = Audience(jwt->payload);
  bool for_us = false;
  for (const auto& a : aud) for_us = for_us || a == s.issuer || a == endpoint_url;
  if (!for_us) return errors::Fail(errors::New("audience does not match"));
  // A client's assertion must say until when it holds.
  if (!jwt->payload.contains("exp") || Expired(jwt->payload)) return errors::Fail(errors::New("token has expired"));
  return out;
}

}  // namespace oidc::op::detail

// Keys, compact JWS and hashes, checked against OpenSSL itself: every
// signature is a real one, and the openssl command line verifies ours and
// makes signatures for us to verify.

#include "jose/jose.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

namespace jose {
namespace {

namespace fs = std::filesystem;

constexpr std::array kAllAlgorithms{Algorithm::kRS256, Algorithm::kRS384, Algorithm::kRS512, Algorithm::kPS256,
                                    Algorithm::kPS384, Algorithm::kPS512, Algorithm::kES256, Algorithm::kES384,
                                    Algorithm::kES512, Algorithm::kEdDSA};

template <class R>
::testing::AssertionResult FailsWith(const R& result, const errors::Sentinel& sentinel) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (!errors::Is(result.error(), sentinel)) {
    return ::testing::AssertionFailure() << "failed with \"" << result.error().Text() << "\", not \"" << sentinel.text
                                         << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The key each algorithm needs: "RSA" or a curve name.
std::string KeyKind(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kES256:
      return "P-256";
    case Algorithm::kES384:
      return "P-384";
    case Algorithm::kES512:
      return "P-521";
    case Algorithm::kEdDSA:
      return "Ed25519";
    default:
      return "RSA";
  }
}

// One generated key per name for the whole test program (RSA generation is
// slow under the sanitisers). The name is a kind, optionally with a suffix
// ("P-256#2") for a second, different key of that kind.
const PrivateKey& TestKey(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, PrivateKey> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(name);
  if (it == keys.end()) {
    const std::string kind = name.substr(0, name.find('#'));
    auto key = kind == "RSA" ? PrivateKey::GenerateRSA() : PrivateKey::GenerateCurve(kind);
    if (!key) ADD_FAILURE() << key.error().Text();
    it = keys.emplace(name, *key).first;
  }
  return it->second;
}

PublicKey PublicOf(const PrivateKey& key, std::string_view alg = "") {
  auto pub = PublicKey::FromJWK(key.PublicJWK("k1", alg));
  if (!pub) ADD_FAILURE() << pub.error().Text();
  return *pub;
}

std::string Token(std::string_view header, std::string_view payload, std::string_view signature) {
  return Base64URLEncode(header) + "." + Base64URLEncode(payload) + "." + Base64URLEncode(signature);
}

// A per-test directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "jose_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string File(std::string_view name, std::string_view contents) const {
    const fs::path path = path_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  [[nodiscard]] std::string Path(std::string_view name) const { return (path_ / name).string(); }
  [[nodiscard]] static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path path_;
};

// Runs a shell command; its standard output and error, and whether it exited 0.
struct CommandResult {
  bool ok = false;
  std::string output;
};
CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  result.ok = pclose(pipe) == 0;
  return result;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The public half of a PKCS#8 PEM as SubjectPublicKeyInfo PEM, straight
// through OpenSSL.
std::string PublicPEM(const std::string& private_pem) {
  BIO* in = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  PKey pkey(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  if (!pkey) {
    ADD_FAILURE() << "OpenSSL does not read our PEM";
    return "";
  }
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PUBKEY(out, pkey.get()), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(out);
  return pem;
}

// JWS r||s to DER and back, done here with OpenSSL's ECDSA_SIG so that the
// module's own conversion is not checked against itself.
std::string RawToDER(const std::string& raw) {
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}
std::string DERToRaw(const std::string& der, int width) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  std::string out(2 * static_cast<std::size_t>(width), '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), buf, width);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), buf + width, width);
  ECDSA_SIG_free(sig);
  return out;
}

std::string Base64URLOfBN(const BIGNUM* bn) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  return Base64URLEncode(bytes);
}

// ---------------------------------------------------------------------------
// Names and base64url

TEST(Algorithm, NamesRoundTripAndNothingElseParses) {
  for (Algorithm algorithm : kAllAlgorithms) {
    auto parsed = ParseAlgorithm(Name(algorithm));
    ASSERT_TRUE(parsed.has_value()) << Name(algorithm);
    EXPECT_EQ(*parsed, algorithm);
  }
  EXPECT_EQ(Name(Algorithm::kPS384), "PS384");
  EXPECT_EQ(Name(Algorithm::kEdDSA), "EdDSA");
  for (std::string_view name :
       {"none", "None", "HS256", "HS384", "HS512", "rs256", "RS256 ", "", "ES256K", "Ed25519"}) {
    EXPECT_FALSE(ParseAlgorithm(name).has_value()) << name;
  }
}

TEST(Base64URL, EncodesAndDecodesRFC4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64URLEncode(plain), encoded);
    auto decoded = Base64URLDecode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64URL, RefusesPaddingOtherAlphabetsAndNonCanonicalText) {
  // "Zh" decodes to the same byte as "Zg" if the spare bits were ignored.
  for (std::string_view text : {"Zg==", "Zg=", "Z", "Zm9v+", "Zm9v/", "Zm 9v", "Zh", "Zm9", "Zm\n9v"}) {
    EXPECT_TRUE(FailsWith(Base64URLDecode(text), ErrMalformed)) << text;
  }
}

// ---------------------------------------------------------------------------
// Round trips through every algorithm

class RoundTrip : public ::testing::TestWithParam<Algorithm> {};

TEST_P(RoundTrip, SignsVerifiesAndRefusesAnyChangedByte) {
  const Algorithm algorithm = GetParam();
  const PrivateKey& key = TestKey(KeyKind(algorithm));
  const PublicKey pub = PublicOf(key, Name(algorithm));
  const std::string payload = R"({"iss":"https://issuer.example","sub":"alice","aud":"app"})";

  auto token = SignCompact(key, algorithm, "k1", payload);
  ASSERT_TRUE(token) << token.error().Text();
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws) << jws.error().Text();
  EXPECT_EQ(jws->header_json, R"({"alg":")" + std::string(Name(algorithm)) + R"(","kid":"k1","typ":"JWT"})");
  EXPECT_EQ(jws->alg, Name(algorithm));
  EXPECT_EQ(jws->kid, "k1");
  EXPECT_EQ(jws->typ, "JWT");
  EXPECT_EQ(jws->payload, payload);
  EXPECT_EQ(jws->signing_input, token->substr(0, token->rfind('.')));
  EXPECT_TRUE(Verify(*jws, pub)) << Name(algorithm);
  // A key that names no algorithm verifies too.
  EXPECT_TRUE(Verify(*jws, PublicOf(key)));

  if (KeyKind(algorithm) != "RSA") {
    const std::size_t widths[] = {32, 48, 66};
    const std::size_t expected = algorithm == Algorithm::kEdDSA ? 64 : 2 * widths[static_cast<int>(algorithm) - 6];
    EXPECT_EQ(jws->signature.size(), expected);
  }

  // One changed payload byte, one changed signature byte.
  std::string payload_changed = payload;
  payload_changed[10] ^= 0x01;
  auto forged = ParseCompact(Token(jws->header_json, payload_changed, jws->signature));
  ASSERT_TRUE(forged);
  EXPECT_TRUE(FailsWith(Verify(*forged, pub), ErrSignatureInvalid));
  for (std::size_t at : {std::size_t{0}, jws->signature.size() / 2, jws->signature.size() - 1}) {
    std::string signature = jws->signature;
    signature[at] ^= 0x01;
    EXPECT_TRUE(FailsWith(pub.Verify(algorithm, jws->signing_input, signature), ErrSignatureInvalid)) << at;
  }
  // The signature covers the header too.
  std::string header = jws->header_json;
  header.replace(header.find("k1"), 2, "k2");
  auto reheaded = ParseCompact(Token(header, payload, jws->signature));
  ASSERT_TRUE(reheaded);
  EXPECT_TRUE(FailsWith(Verify(*reheaded, pub), ErrSignatureInvalid));
}

TEST_P(RoundTrip, AnotherKeyOfTheSameKindDoesNotVerify) {
  const Algorithm algorithm = GetParam();
  const PrivateKey& other = TestKey(KeyKind(algorithm) + "#2");
  auto token = SignCompact(TestKey(KeyKind(algorithm)), algorithm, "", "{}");
  ASSERT_TRUE(token);
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws);
  EXPECT_EQ(jws->header_json, R"({"alg":")" + std::string(Name(algorithm)) + R"(","typ":"JWT"})");
  EXPECT_TRUE(FailsWith(Verify(*jws, PublicOf(other)), ErrSignatureInvalid));
}

// A key's signing and verification contexts are set up once and copied for
// each use: copies made at once on several threads, with a refused
// signature between good ones, must each hash only their own input.
TEST_P(RoundTrip, SignsAndVerifiesManyInputsOnManyThreadsWithOneKey) {
  const Algorithm algorithm = GetParam();
  const PrivateKey& key = TestKey(KeyKind(algorithm));
  const PublicKey pub = PublicOf(key, Name(algorithm));
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::array<int, kThreads> good{};
  std::array<int, kThreads> refused{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string input = "input " + std::to_string(t) + "." + std::to_string(i);
        auto signature = key.Sign(algorithm, input);
        if (!signature) continue;
        if (pub.Verify(algorithm, input, *signature)) ++good[t];
        if (FailsWith(pub.Verify(algorithm, input + "!", *signature), ErrSignatureInvalid)) ++refused[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kEach) << t;
    EXPECT_EQ(refused[t], kEach) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, RoundTrip, ::testing::ValuesIn(kAllAlgorithms),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST(SignCompact, EscapesTheKeyIDInTheHeader) {
  auto token = SignCompact(TestKey("P-256"), Algorithm::kES256, "a\"b\\c", "x");
  ASSERT_TRUE(token);
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws);
  EXPECT_EQ(jws->header_json, R"({"alg":"ES256","kid":"a\"b\\c","typ":"JWT"})");
  EXPECT_EQ(jws->kid, "a\"b\\c");
}

TEST(PublicKey, IsSafeToShareBetweenThreads) {
  const PrivateKey& key = TestKey("P-256");
  const PublicKey pub = PublicOf(key);
  auto token = SignCompact(key, Algorithm::kES256, "k1", "{}");
  ASSERT_TRUE(token);
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws);
  std::vector<std::thread> threads;
  std::array<int, 4> verified{};
  for (std::size_t t = 0; t < verified.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) verified[t] += Verify(*jws, pub) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : verified) EXPECT_EQ(count, 25);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(Verify, RefusesAlgorithmsThisModuleDoesNotHave) {
  const PrivateKey& rsa = TestKey("RSA");
  const JWK jwk = rsa.PublicJWK("k1", "");
  const PublicKey pub = PublicOf(rsa);
  // The classic confusion: an HMAC keyed with the public key's own text.
  const std::string payload = R"({"sub":"mallory"})";
  for (std::string_view alg : {"none", "HS256", "HS384", "HS512", "", "rs256", "RS257", "ES256K"}) {
    const std::string header = R"({"alg":")" + std::string(alg) + R"("})";
    const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    const std::string& secret = jwk.params.at("n");
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
    for (const std::string& signature : {std::string(), std::string(reinterpret_cast<const char*>(mac), mac_len)}) {
      auto jws = ParseCompact(input + "." + Base64URLEncode(signature));
      ASSERT_TRUE(jws) << alg;
      EXPECT_TRUE(FailsWith(Verify(*jws, pub), ErrUnsupportedAlgorithm)) << alg;
    }
  }
  auto jws = ParseCompact(Token(R"({"alg":"none"})", payload, ""));
  ASSERT_TRUE(jws);
  EXPECT_EQ(Verify(*jws, pub).error().Text(), R"(unsupported signing algorithm: "none")");
}

struct MismatchCase {
  std::string_view name;
  std::string signer;    // key kind that signs
  Algorithm algorithm;   // what the token says
  std::string verifier;  // key kind that verifies
  std::string_view jwk_alg = "";
  std::string_view jwk_use = "sig";
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class KeyMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(KeyMismatch, IsRefusedBeforeAnyVerification) {
  const MismatchCase& c = GetParam();
  auto token = SignCompact(TestKey(c.signer), c.algorithm, "k1", "{}");
  ASSERT_TRUE(token) << token.error().Text();
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws);
  JWK jwk = TestKey(c.verifier).PublicJWK("k1", c.jwk_alg);
  jwk.use = std::string(c.jwk_use);
  auto pub = PublicKey::FromJWK(jwk);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_TRUE(FailsWith(Verify(*jws, *pub), ErrKeyMismatch));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyMismatch,
    ::testing::Values(MismatchCase{"RSAKeyForES256", "P-256", Algorithm::kES256, "RSA"},
                      MismatchCase{"RSAKeyForEdDSA", "Ed25519", Algorithm::kEdDSA, "RSA"},
                      MismatchCase{"ECKeyForRS256", "RSA", Algorithm::kRS256, "P-256"},
                      MismatchCase{"ECKeyForPS256", "RSA", Algorithm::kPS256, "P-256"},
                      MismatchCase{"EdKeyForRS256", "RSA", Algorithm::kRS256, "Ed25519"},
                      MismatchCase{"EdKeyForES256", "P-256", Algorithm::kES256, "Ed25519"},
                      MismatchCase{"ECKeyForEdDSA", "Ed25519", Algorithm::kEdDSA, "P-256"},
                      MismatchCase{"P256KeyForES384", "P-384", Algorithm::kES384, "P-256"},
                      MismatchCase{"P384KeyForES256", "P-256", Algorithm::kES256, "P-384"},
                      MismatchCase{"P521KeyForES384", "P-384", Algorithm::kES384, "P-521"},
                      MismatchCase{"DeclaredRS384ForRS256", "RSA", Algorithm::kRS256, "RSA", "RS384"},
                      MismatchCase{"DeclaredRS256ForPS256", "RSA", Algorithm::kPS256, "RSA", "RS256"},
                      MismatchCase{"DeclaredHS256ForRS256", "RSA", Algorithm::kRS256, "RSA", "HS256"},
                      MismatchCase{"DeclaredES256ForES256LowerCase", "P-256", Algorithm::kES256, "P-256", "es256"},
                      MismatchCase{"EncryptionKey", "RSA", Algorithm::kRS256, "RSA", "", "enc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, NamesBothSidesOfAMismatch) {
  auto status = PublicOf(TestKey("RSA")).Verify(Algorithm::kES256, "a.b", std::string(64, 'x'));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "key does not match algorithm: RSA key cannot verify ES256");
  status = PublicOf(TestKey("P-256")).Verify(Algorithm::kES384, "a.b", std::string(96, 'x'));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "key does not match algorithm: P-256 key cannot verify ES384");
  status = PublicOf(TestKey("RSA"), "RS512").Verify(Algorithm::kRS256, "a.b", "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), R"(key does not match algorithm: key is for "RS512", not RS256)");
}

TEST(Sign, RefusesAnAlgorithmTheKeyCannotMake) {
  const std::pair<std::string, Algorithm> cases[] = {
      {"RSA", Algorithm::kES256},     {"RSA", Algorithm::kEdDSA},     {"P-256", Algorithm::kRS256},
      {"P-256", Algorithm::kES384},   {"P-521", Algorithm::kES256},   {"P-256", Algorithm::kEdDSA},
      {"Ed25519", Algorithm::kPS256}, {"Ed25519", Algorithm::kES256},
  };
  for (const auto& [kind, algorithm] : cases) {
    EXPECT_TRUE(FailsWith(TestKey(kind).Sign(algorithm, "input"), ErrKeyMismatch)) << kind << " " << Name(algorithm);
    EXPECT_TRUE(FailsWith(SignCompact(TestKey(kind), algorithm, "", "{}"), ErrKeyMismatch));
  }
}

TEST(Verify, TreatsSignaturesOfTheWrongShapeAsInvalid) {
  const std::string input = "eyJhbGciOiJFUzI1NiJ9.e30";
  auto good = TestKey("P-256").Sign(Algorithm::kES256, input);
  ASSERT_TRUE(good);
  const PublicKey p256 = PublicOf(TestKey("P-256"));
  ASSERT_TRUE(p256.Verify(Algorithm::kES256, input, *good));
  const std::string signatures[] = {
      "",
      good->substr(0, 63),
      *good + "x",
      good->substr(0, 32),
      *good + *good,
      std::string(64, '\0'),
      std::string(64, '\xff'),
      RawToDER(*good),  // DER is not the JWS form
      // The same r and s, each widened by a zero byte: equal numbers, so only
      // the length check refuses it.
      std::string(1, '\0') + good->substr(0, 32) + std::string(1, '\0') + good->substr(32),
  };
  for (const std::string& signature : signatures) {
    EXPECT_TRUE(FailsWith(p256.Verify(Algorithm::kES256, input, signature), ErrSignatureInvalid)) << signature.size();
  }
  auto rsa_good = TestKey("RSA").Sign(Algorithm::kRS256, input);
  ASSERT_TRUE(rsa_good);
  const PublicKey rsa = PublicOf(TestKey("RSA"));
  for (const std::string& signature : {std::string(), rsa_good->substr(1), *rsa_good + "x", std::string(256, '\0')}) {
    EXPECT_TRUE(FailsWith(rsa.Verify(Algorithm::kRS256, input, signature), ErrSignatureInvalid));
  }
  // A PKCS#1 v1.5 signature is no PSS signature, and the other way round.
  EXPECT_TRUE(FailsWith(rsa.Verify(Algorithm::kPS256, input, *rsa_good), ErrSignatureInvalid));
  auto pss = TestKey("RSA").Sign(Algorithm::kPS256, input);
  ASSERT_TRUE(pss);
  EXPECT_TRUE(FailsWith(rsa.Verify(Algorithm::kRS256, input, *pss), ErrSignatureInvalid));
  EXPECT_TRUE(FailsWith(rsa.Verify(Algorithm::kPS384, input, *pss), ErrSignatureInvalid));
  const PublicKey ed = PublicOf(TestKey("Ed25519"));
  for (const std::string& signature : {std::string(), std::string(63, 'a'), std::string(65, 'a')}) {
    EXPECT_TRUE(FailsWith(ed.Verify(Algorithm::kEdDSA, input, signature), ErrSignatureInvalid));
  }
}

TEST(Verify, RefusesAnEmptyKey) {
  const PublicKey empty;
  EXPECT_TRUE(FailsWith(empty.Verify(Algorithm::kRS256, "a.b", "c"), ErrKeyMismatch));
  const PrivateKey none;
  EXPECT_TRUE(FailsWith(none.Sign(Algorithm::kRS256, "a.b"), ErrKeyMismatch));
}

TEST(ParseCompact, RefusesMalformedTokens) {
  const std::string ok_header = Base64URLEncode(R"({"alg":"RS256"})");
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"one part", ok_header},
      {"two parts", ok_header + ".e30"},
      {"four parts", ok_header + ".e30.c2ln.c2ln"},
      {"five parts", ok_header + ".e30.c2ln.c2ln.c2ln"},
      {"only dots", ".."},
      {"header not base64url", "eyJhbGciOiJSUzI1NiJ9=.e30.c2ln"},
      {"header with standard alphabet", Base64URLEncode(R"({"alg":"RS256","x":"??>"})") + "+.e30.c2ln"},
      {"header not JSON", Base64URLEncode("alg=RS256") + ".e30.c2ln"},
      {"header a JSON array", Base64URLEncode(R"(["RS256"])") + ".e30.c2ln"},
      {"header a JSON string", Base64URLEncode(R"("RS256")") + ".e30.c2ln"},
      {"header with trailing text", Base64URLEncode(R"({"alg":"RS256"}x)") + ".e30.c2ln"},
      {"no alg", Base64URLEncode(R"({"kid":"k1"})") + ".e30.c2ln"},
      {"alg not a string", Base64URLEncode(R"({"alg":256})") + ".e30.c2ln"},
      {"alg null", Base64URLEncode(R"({"alg":null})") + ".e30.c2ln"},
      {"kid not a string", Base64URLEncode(R"({"alg":"RS256","kid":7})") + ".e30.c2ln"},
      {"typ not a string", Base64URLEncode(R"({"alg":"RS256","typ":["JWT"]})") + ".e30.c2ln"},
      {"critical extension", Base64URLEncode(R"({"alg":"RS256","crit":["b64"],"b64":false})") + ".e30.c2ln"},
      {"payload not base64url", ok_header + ".e3 0.c2ln"},
      {"signature padded", ok_header + ".e30.c2ln="},
      {"signature not base64url", ok_header + ".e30.c2l*"},
      {"too long", ok_header + "." + std::string(kMaxTokenBytes, 'A') + ".c2ln"},
  };
  for (const auto& [name, token] : cases) EXPECT_TRUE(FailsWith(ParseCompact(token), ErrMalformed)) << name;
  EXPECT_EQ(ParseCompact("a.b").error().Text(), "malformed token: not three dot-separated parts");
  EXPECT_EQ(ParseCompact(".e30.").error().Text(), "malformed token: header is not a JSON object");
  EXPECT_EQ(ParseCompact(ok_header + ".e3=.").error().Text(), "malformed token: payload: illegal base64url data");
}

TEST(ParseCompact, AcceptsATokenOfExactlyTheLimit) {
  const std::string header = Base64URLEncode(R"({"alg":"ES256"})");
  // header "." payload "." signature(86 characters for 64 bytes)
  const std::size_t payload_chars = kMaxTokenBytes - header.size() - 2 - 86;
  ASSERT_NE(payload_chars % 4, 1U);
  const std::string token = header + "." + std::string(payload_chars, 'A') + "." + std::string(86, 'A');
  ASSERT_EQ(token.size(), kMaxTokenBytes);
  EXPECT_TRUE(ParseCompact(token));
  EXPECT_TRUE(FailsWith(ParseCompact(token + "A"), ErrMalformed));
}

TEST(ParseCompact, KeepsAnEmptyPayloadAndUnknownHeaderMembers) {
  auto jws = ParseCompact(Base64URLEncode(R"({"alg":"EdDSA","x5u":"https://x","kid":""})") + "..");
  ASSERT_TRUE(jws) << jws.error().Text();
  EXPECT_EQ(jws->alg, "EdDSA");
  EXPECT_EQ(jws->kid, "");
  EXPECT_EQ(jws->typ, "");
  EXPECT_EQ(jws->payload, "");
  EXPECT_EQ(jws->signature, "");
  EXPECT_TRUE(FailsWith(Verify(*jws, PublicOf(TestKey("Ed25519"))), ErrSignatureInvalid));
}

// ---------------------------------------------------------------------------
// Keys from JWKs

JWK RSAJWKOfBits(int bits) {
  PKey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  EXPECT_TRUE(pkey);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  JWK jwk{
      .kid = "small", .kty = "RSA", .alg = "", .use = "", .params = {{"n", Base64URLOfBN(n)}, {"e", Base64URLOfBN(e)}}};
  BN_free(n);
  BN_free(e);
  return jwk;
}

TEST(PublicKeyFromJWK, RefusesRSAKeysUnder2048Bits) {
  auto key = PublicKey::FromJWK(RSAJWKOfBits(1024));
  EXPECT_TRUE(FailsWith(key, ErrMalformed));
  EXPECT_EQ(key.error().Text(), "malformed key: RSA modulus has 1024 bits, 2048 to 8192 are accepted");
  EXPECT_TRUE(FailsWith(PrivateKey::GenerateRSA(1024), ErrMalformed));
  EXPECT_TRUE(FailsWith(PrivateKey::GenerateRSA(1024 * 16), ErrMalformed));
}

TEST(PublicKeyFromJWK, RefusesMembersThatMakeNoKey) {
  const JWK rsa = TestKey("RSA").PublicJWK("r", "");
  const JWK p256 = TestKey("P-256").PublicJWK("e", "");
  const JWK ed = TestKey("Ed25519").PublicJWK("o", "");
  auto with = [](JWK jwk, const std::string& name, const std::string& value) {
    if (value.empty()) {
      jwk.params.erase(name);
    } else {
      jwk.params[name] = value;
    }
    return jwk;
  };
  auto flip_last = [](const std::string& b64) {
    std::string bytes = *Base64URLDecode(b64);
    bytes.back() ^= 0x01;
    return Base64URLEncode(bytes);
  };
  auto drop_first = [](const std::string& b64) { return Base64URLEncode(Base64URLDecode(b64)->substr(1)); };
  JWK kty_oct = rsa;
  kty_oct.kty = "oct";
  JWK kty_empty = rsa;
  kty_empty.kty = "";
  const std::pair<std::string_view, JWK> cases[] = {
      {"RSA without n", with(rsa, "n", "")},
      {"RSA without e", with(rsa, "e", "")},
      {"RSA n not base64url", with(rsa, "n", rsa.params.at("n") + "=")},
      {"RSA even exponent", with(rsa, "e", Base64URLEncode("\x01\x00\x00"))},
      {"RSA exponent 1", with(rsa, "e", Base64URLEncode("\x01"))},
      {"RSA huge exponent", with(rsa, "e", Base64URLEncode(std::string(9, '\x01')))},
      {"RSA even modulus", with(rsa, "n", Base64URLEncode(std::string(256, '\x80')))},
      {"EC point off the curve", with(p256, "y", flip_last(p256.params.at("y")))},
      {"EC short x", with(p256, "x", drop_first(p256.params.at("x")))},
      {"EC without y", with(p256, "y", "")},
      {"EC without crv", with(p256, "crv", "")},
      {"EC P-256 point named P-384", with(p256, "crv", "P-384")},
      {"EC unknown curve", with(p256, "crv", "secp256k1")},
      {"EC zero point",
       with(with(p256, "x", Base64URLEncode(std::string(32, '\0'))), "y", Base64URLEncode(std::string(32, '\0')))},
      {"OKP X25519", with(ed, "crv", "X25519")},
      {"OKP Ed448", with(ed, "crv", "Ed448")},
      {"OKP short x", with(ed, "x", drop_first(ed.params.at("x")))},
      {"OKP without x", with(ed, "x", "")},
      {"kty oct", kty_oct},
      {"kty empty", kty_empty},
  };
  for (const auto& [name, jwk] : cases) EXPECT_TRUE(FailsWith(PublicKey::FromJWK(jwk), ErrMalformed)) << name;
}

TEST(PublicKeyFromJWK, KeepsTheJWK) {
  const JWK jwk = TestKey("P-384").PublicJWK("kid-7", "ES384");
  auto pub = PublicKey::FromJWK(jwk);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Jwk(), jwk);
  EXPECT_EQ(jwk.kty, "EC");
  EXPECT_EQ(jwk.use, "sig");
  EXPECT_EQ(jwk.params.at("crv"), "P-384");
  EXPECT_EQ(Base64URLDecode(jwk.params.at("x"))->size(), 48U);
  EXPECT_EQ(Base64URLDecode(jwk.params.at("y"))->size(), 48U);
  const JWK p521 = TestKey("P-521").PublicJWK("", "");
  EXPECT_EQ(Base64URLDecode(p521.params.at("x"))->size(), 66U);
  const JWK rsa = TestKey("RSA").PublicJWK("", "");
  EXPECT_EQ(rsa.params.at("e"), "AQAB");
  EXPECT_EQ(Base64URLDecode(rsa.params.at("n"))->size(), 256U);
  const JWK ed = TestKey("Ed25519").PublicJWK("", "");
  EXPECT_EQ(ed.kty, "OKP");
  EXPECT_EQ(ed.params.at("crv"), "Ed25519");
  EXPECT_EQ(Base64URLDecode(ed.params.at("x"))->size(), 32U);
}

// ---------------------------------------------------------------------------
// Key sets and thumbprints

TEST(ParseJWKSet, KeepsKnownKeysInOrderAndSkipsTheRest) {
  const std::string doc = R"({"keys":[
    {"kty":"RSA","kid":"r1","use":"sig","alg":"RS256","n":"AQAB","e":"AQAB","x5c":["ignored"]},
    {"kty":"oct","kid":"secret","k":"c2VjcmV0"},
    {"kty":"EC","kid":"e1","crv":"P-256","x":"eA","y":"eQ","d":"private"},
    "not an object",
    {"kty":"RSA","kid":"no-e","n":"AQAB"},
    {"kty":"EC","kid":7,"crv":"P-256","x":"eA","y":"eQ"},
    {"kty":"OKP","crv":"Ed25519","x":"eA"},
    {"kid":"no kty"},
    {"kty":"RSA","kid":"r2","n":"AQAB","e":"AQAB","use":"enc","alg":"RSA-OAEP"}
  ],"other":true})";
  auto keys = ParseJWKSet(doc);
  ASSERT_TRUE(keys) << keys.error().Text();
  const std::vector<JWK> expected{
      {"r1", "RSA", "RS256", "sig", {{"n", "AQAB"}, {"e", "AQAB"}}},
      {"e1", "EC", "", "", {{"crv", "P-256"}, {"x", "eA"}, {"y", "eQ"}}},
      {"", "OKP", "", "", {{"crv", "Ed25519"}, {"x", "eA"}}},
      {"r2", "RSA", "RSA-OAEP", "enc", {{"n", "AQAB"}, {"e", "AQAB"}}},
  };
  EXPECT_EQ(*keys, expected);

  EXPECT_TRUE(ParseJWKSet(R"({"keys":[]})").value().empty());
  for (std::string_view bad : {"", "[]", "{}", R"({"keys":{}})", R"({"keys":"x"})", "not json", R"({"keys":[])"}) {
    EXPECT_TRUE(FailsWith(ParseJWKSet(bad), ErrMalformed)) << bad;
  }
}

TEST(JWKSetJSON, WritesMembersInOrderAndRoundTrips) {
  const std::vector<JWK> keys{
      {"r1", "RSA", "RS256", "sig", {{"n", "AQAB"}, {"e", "AQAB"}}},
      {"", "EC", "", "", {{"y", "eQ"}, {"crv", "P-256"}, {"x", "eA"}}},
  };
  EXPECT_EQ(JWKSetJSON(keys), R"({"keys":[{"kty":"RSA","kid":"r1","use":"sig","alg":"RS256","e":"AQAB","n":"AQAB"},)"
                              R"({"kty":"EC","crv":"P-256","x":"eA","y":"eQ"}]})");
  EXPECT_EQ(JWKSetJSON({}), R"({"keys":[]})");

  std::vector<JWK> real;
  for (const char* kind : {"RSA", "P-256", "P-384", "P-521", "Ed25519"}) {
    real.push_back(TestKey(kind).PublicJWK(std::string("kid-") + kind, ""));
  }
  auto parsed = ParseJWKSet(JWKSetJSON(real));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, real);
  for (const JWK& jwk : *parsed) EXPECT_TRUE(PublicKey::FromJWK(jwk)) << jwk.kid;
}

TEST(Thumbprint, MatchesThePublishedExamples) {
  // RFC 7638 §3.1.
  const JWK rsa{
      "2011-04-29",
      "RSA",
      "RS256",
      "",
      {{"n",
        "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZC"
        "iFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZ"
        "gnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBni"
        "Iqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
       {"e", "AQAB"}}};
  EXPECT_EQ(Thumbprint(rsa), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  // RFC 8037 Appendix A.3.
  const JWK ed{"", "OKP", "", "", {{"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}}};
  EXPECT_EQ(Thumbprint(ed), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
  // The key's name, use and algorithm are not part of it; its material is.
  JWK renamed = rsa;
  renamed.kid = "other";
  renamed.use = "sig";
  renamed.alg = "";
  EXPECT_EQ(Thumbprint(renamed), Thumbprint(rsa));
  EXPECT_NE(Thumbprint(TestKey("P-256").PublicJWK("", "")), Thumbprint(TestKey("P-384").PublicJWK("", "")));
}

TEST(Thumbprint, OfAnECKeyIsTheHashOfItsRequiredMembers) {
  const JWK jwk = TestKey("P-256").PublicJWK("ignored", "ES256");
  TempDir dir;
  const std::string json =
      R"({"crv":"P-256","kty":"EC","x":")" + jwk.params.at("x") + R"(","y":")" + jwk.params.at("y") + R"("})";
  const auto result =
      Shell("openssl dgst -sha256 -binary " + dir.File("members.json", json) + " > " + dir.Path("digest.bin"));
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(Thumbprint(jwk), Base64URLEncode(TempDir::Read(dir.Path("digest.bin"))));
}

// ---------------------------------------------------------------------------
// PEM

TEST(PEM, RoundTripsEveryKeyKind) {
  for (const char* kind : {"RSA", "P-256", "P-384", "P-521", "Ed25519"}) {
    const PrivateKey& key = TestKey(kind);
    auto pem = key.ToPEM();
    ASSERT_TRUE(pem) << kind;
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
    auto back = PrivateKey::FromPEM(*pem);
    ASSERT_TRUE(back) << kind << ": " << back.error().Text();
    EXPECT_EQ(back->PublicJWK("k", "a"), key.PublicJWK("k", "a")) << kind;
  }
}

TEST(PEM, RefusesWhatIsNotAnUnencryptedPKCS8SigningKey) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string command;  // writes key.pem
  };
  const std::string out = dir.Path("key.pem");
  const Case cases[] = {
      {"traditional RSA", "openssl genrsa -traditional -out " + out + " 2048"},
      {"encrypted PKCS#8",
       "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-128-cbc -pass pass:pw "
       "-out " +
           out},
      {"RSA of 1024 bits", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + out},
      {"X25519", "openssl genpkey -algorithm X25519 -out " + out},
      {"secp256k1", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out " + out},
      {"public key", "openssl genpkey -algorithm ED25519 | openssl pkey -pubout -out " + out},
  };
  for (const Case& c : cases) {
    const auto result = Shell(c.command);
    ASSERT_TRUE(result.ok) << c.name << ": " << result.output;
    EXPECT_TRUE(FailsWith(PrivateKey::FromPEM(TempDir::Read(out)), ErrMalformed)) << c.name;
  }
  auto good = TestKey("P-256").ToPEM();
  ASSERT_TRUE(good);
  for (const std::string& text : {std::string(), std::string("not pem"), good->substr(0, good->size() / 2),
                                  good->substr(0, 40) + "!" + good->substr(41)}) {
    EXPECT_TRUE(FailsWith(PrivateKey::FromPEM(text), ErrMalformed)) << text;
  }
  EXPECT_EQ(PrivateKey::FromPEM("x").error().Text(), "malformed key: not a PKCS#8 PEM private key");
}

// ---------------------------------------------------------------------------
// Half hashes

TEST(HalfHash, MatchesTheOpenSSLCommandLine) {
  TempDir dir;
  const std::string value = "jHkWEdUXMU1BwAsC4vtUsZwnNHi0ao0XsGRtkT96DmwsWDUS3P0D2Uzw5ug7kA3K";
  const std::string file = dir.File("token.txt", value);
  const std::pair<Algorithm, std::string_view> cases[] = {
      {Algorithm::kRS256, "sha256"}, {Algorithm::kES256, "sha256"}, {Algorithm::kPS384, "sha384"},
      {Algorithm::kES384, "sha384"}, {Algorithm::kRS512, "sha512"}, {Algorithm::kEdDSA, "sha512"},
  };
  for (const auto& [algorithm, digest] : cases) {
    const std::string out = dir.Path(std::string(digest) + ".bin");
    const auto result = Shell("openssl dgst -" + std::string(digest) + " -binary -out " + out + " " + file);
    ASSERT_TRUE(result.ok) << result.output;
    const std::string hash = TempDir::Read(out);
    EXPECT_EQ(HalfHash(algorithm, value), Base64URLEncode(hash.substr(0, hash.size() / 2))) << Name(algorithm);
  }
  // Fixed point for the common case: 16 bytes make 22 characters.
  EXPECT_EQ(HalfHash(Algorithm::kRS256, value), "AdDyxkDnlae54CQBHoJutg");
}

// ---------------------------------------------------------------------------
// Independent verifiers: the openssl command line checks our signatures and
// makes signatures that we check.

struct CLICase {
  Algorithm algorithm;
  std::string options;  // openssl dgst options beyond the digest
};

void PrintTo(const CLICase& c, std::ostream* os) { *os << Name(c.algorithm); }

class OpenSSLCommandLine : public ::testing::TestWithParam<CLICase> {};

int ECWidth(Algorithm algorithm) {
  return algorithm == Algorithm::kES256 ? 32 : algorithm == Algorithm::kES384 ? 48 : 66;
}

std::string DigestName(Algorithm algorithm) {
  const std::string_view name = Name(algorithm);
  return "sha" + std::string(name.substr(2));
}

TEST_P(OpenSSLCommandLine, VerifiesOurSignatures) {
  const CLICase& c = GetParam();
  const PrivateKey& key = TestKey(KeyKind(c.algorithm));
  auto token = SignCompact(key, c.algorithm, "k1", R"({"sub":"alice"})");
  ASSERT_TRUE(token);
  auto jws = ParseCompact(*token);
  ASSERT_TRUE(jws);
  auto pem = key.ToPEM();
  ASSERT_TRUE(pem);
  TempDir dir;
  const std::string pub = dir.File("pub.pem", PublicPEM(*pem));
  const std::string input = dir.File("input.bin", jws->signing_input);
  const bool ec = KeyKind(c.algorithm).starts_with("P-");
  const std::string sig = dir.File("sig.bin", ec ? RawToDER(jws->signature) : jws->signature);
  const std::string command =
      c.algorithm == Algorithm::kEdDSA
          ? "openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -in " + input + " -sigfile " + sig
          : "openssl dgst -" + DigestName(c.algorithm) + " " + c.options + " -verify " + pub + " -signature " + sig +
                " " + input;
  auto result = Shell(command);
  EXPECT_TRUE(result.ok) << command << "\n" << result.output;
  EXPECT_NE(result.output.find(c.algorithm == Algorithm::kEdDSA ? "Signature Verified Successfully" : "Verified OK"),
            std::string::npos)
      << result.output;

  // The same command refuses a changed input, so it really checks.
  std::string changed = jws->signing_input;
  changed.back() ^= 0x01;
  ASSERT_EQ(dir.File("input.bin", changed), input);
  result = Shell(command);
  EXPECT_FALSE(result.ok) << result.output;
}

TEST_P(OpenSSLCommandLine, MakesSignaturesWeVerify) {
  const CLICase& c = GetParam();
  TempDir dir;
  const std::string priv = dir.Path("priv.pem");
  std::string genpkey;
  switch (c.algorithm) {
    case Algorithm::kEdDSA:
      genpkey = "-algorithm ED25519";
      break;
    case Algorithm::kES256:
    case Algorithm::kES384:
    case Algorithm::kES512:
      genpkey = "-algorithm EC -pkeyopt ec_paramgen_curve:" + KeyKind(c.algorithm);
      break;
    default:
      genpkey = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
  }
  auto result = Shell("openssl genpkey " + genpkey + " -out " + priv);
  ASSERT_TRUE(result.ok) << result.output;
  auto key = PrivateKey::FromPEM(TempDir::Read(priv));
  ASSERT_TRUE(key) << key.error().Text();
  auto pub = PublicKey::FromJWK(key->PublicJWK("cli", Name(c.algorithm)));
  ASSERT_TRUE(pub) << pub.error().Text();

  const std::string header = std::string(R"({"alg":")") + std::string(Name(c.algorithm)) + R"("})";
  const std::string signing_input = Base64URLEncode(header) + "." + Base64URLEncode(R"({"sub":"bob"})");
  const std::string input = dir.File("input.bin", signing_input);
  const std::string sig = dir.Path("sig.bin");
  if (c.algorithm == Algorithm::kEdDSA) {
    result = Shell("openssl pkeyutl -sign -inkey " + priv + " -rawin -in " + input + " -out " + sig);
  } else {
    result = Shell("openssl dgst -" + DigestName(c.algorithm) + " " + c.options + " -sign " + priv + " -out " + sig +
                   " " + input);
  }
  ASSERT_TRUE(result.ok) << result.output;
  std::string signature = TempDir::Read(sig);
  if (KeyKind(c.algorithm).starts_with("P-")) signature = DERToRaw(signature, ECWidth(c.algorithm));
  auto jws = ParseCompact(signing_input + "." + Base64URLEncode(signature));
  ASSERT_TRUE(jws);
  EXPECT_TRUE(Verify(*jws, *pub)) << Name(c.algorithm);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, OpenSSLCommandLine,
    ::testing::Values(CLICase{Algorithm::kRS256, ""}, CLICase{Algorithm::kRS512, ""},
                      CLICase{Algorithm::kPS256, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
                      CLICase{Algorithm::kPS384, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
                      CLICase{Algorithm::kES256, ""}, CLICase{Algorithm::kES384, ""}, CLICase{Algorithm::kES512, ""},
                      CLICase{Algorithm::kEdDSA, ""}),
    [](const auto& info) { return std::string(Name(info.param.algorithm)); });

}  // namespace
}  // namespace jose

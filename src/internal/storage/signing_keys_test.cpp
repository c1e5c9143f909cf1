// The signing keys over a real SQLite file with the migration set applied,
// a settable clock, and OpenSSL (library and command line) checking every
// signature.

#include "internal/storage/signing_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "internal/db/login/keys.hpp"
#include "internal/db/test_support.hpp"
#include "jose/jose.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::storage {
namespace {

namespace fs = std::filesystem;
using db::login::SigningKeyDB;
using db::login::SigningKeyRow;

constexpr std::chrono::seconds kRotation{86400};  // longer than the publish window, as in service
constexpr std::chrono::seconds kPublishFor{7200};
constexpr std::int64_t kStart = 1'700'000'000;
const std::string kCryptoKey(32, 'k');
const std::string kOtherCryptoKey(32, 'o');

std::vector<std::string> Kids(const std::vector<jose::JWK>& keys) {
  std::vector<std::string> kids;
  for (const auto& key : keys) kids.push_back(key.kid);
  return kids;
}

// The public key of `jwk` as PEM ("BEGIN PUBLIC KEY"), built by OpenSSL
// from the JWK's members.
std::string PublicPEM(const jose::JWK& jwk) {
  const auto n = jose::Base64URLDecode(jwk.params.at("n"));
  const auto e = jose::Base64URLDecode(jwk.params.at("e"));
  if (!n || !e) return {};
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  std::string pem;
  if (EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_PUBKEY(bio, pkey) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return pem;
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class SigningKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = OpenHandle();
    ASSERT_TRUE(raw_);
    db::testing::ApplyMigrations(*raw_);
  }

  std::shared_ptr<sqldb::DB> OpenHandle(sqldb::Options options = {}) {
    auto handle = sqldb::DB::Open(file_.string(), options);
    EXPECT_TRUE(handle) << handle.error().Text();
    return handle ? *handle : nullptr;
  }

  SigningKeys::Clock Clock() {
    return [this] { return now_.load(); };
  }

  errors::Result<std::unique_ptr<SigningKeys>> Open(const std::string& crypto_key = kCryptoKey,
                                                    std::shared_ptr<sqldb::DB> handle = nullptr) {
    return SigningKeys::Open(ctx_, SigningKeyDB(handle ? handle : raw_), crypto_key, kRotation, kPublishFor, Clock());
  }

  std::unique_ptr<SigningKeys> MustOpen(std::shared_ptr<sqldb::DB> handle = nullptr) {
    auto keys = Open(kCryptoKey, std::move(handle));
    EXPECT_TRUE(keys) << keys.error().Text();
    return keys ? std::move(*keys) : nullptr;
  }

  std::vector<SigningKeyRow> Rows() {
    auto rows = SigningKeyDB(raw_).List(ctx_);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<SigningKeyRow>{};
  }

  int CurrentRows() {
    int current = 0;
    for (const auto& row : Rows()) current += row.Current();
    return current;
  }

  static std::string KidOf(SigningKeys& keys) {
    auto current = keys.Current(context::Context::Background());
    EXPECT_TRUE(current) << current.error().Text();
    return current ? current->id : "";
  }

  static std::vector<std::string> PublishedKids(SigningKeys& keys) {
    auto published = keys.Published(context::Context::Background());
    EXPECT_TRUE(published) << published.error().Text();
    return published ? Kids(*published) : std::vector<std::string>{};
  }

  const context::Context ctx_ = context::Context::Background();
  db::testing::TempDir dir_;
  const fs::path file_ = dir_.Path() / "keys.db";
  std::shared_ptr<sqldb::DB> raw_;
  std::atomic<std::int64_t> now_{kStart};
};

TEST_F(SigningKeysTest, FirstOpenGeneratesOneSealedKey) {
  auto keys = MustOpen();
  ASSERT_TRUE(keys);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const SigningKeyRow& row = rows[0];
  EXPECT_TRUE(row.Current());
  EXPECT_EQ(row.Algorithm, "RS256");
  EXPECT_EQ(row.CreatedAt, kStart);

  auto current = keys->Current(ctx_);
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->id, row.ID);
  EXPECT_EQ(current->algorithm, oidc::op::SignatureAlgorithm::kRS256);

  auto published = keys->Published(ctx_);
  ASSERT_TRUE(published) << published.error().Text();
  ASSERT_EQ(published->size(), 1u);
  const jose::JWK& jwk = published->front();
  EXPECT_EQ(jwk.kid, row.ID);
  EXPECT_EQ(jwk.kid, jose::Thumbprint(jwk));
  EXPECT_EQ(jwk.kty, "RSA");
  EXPECT_EQ(jwk.alg, "RS256");
  EXPECT_EQ(jwk.use, "sig");
  EXPECT_EQ(jwk, current->key.PublicJWK(row.ID, "RS256"));
  auto parsed = jose::PublicKey::FromJWK(jwk);
  ASSERT_TRUE(parsed) << parsed.error().Text();

  // The private key is stored only sealed under the crypto key: not as PEM,
  // not as its base64 body, and it opens to the key that signs.
  auto pem = current->key.ToPEM();
  ASSERT_TRUE(pem);
  const std::string body_line = pem->substr(pem->find('\n') + 1, 64);
  for (const std::string& clear : {std::string("PRIVATE KEY"), std::string("-----"), body_line}) {
    EXPECT_EQ(row.PrivateKey.find(clear), std::string::npos) << clear;
  }
  EXPECT_EQ(oidc::op::DecryptToken(row.PrivateKey, kCryptoKey), *pem);
  EXPECT_FALSE(oidc::op::DecryptToken(row.PrivateKey, kOtherCryptoKey));
  EXPECT_EQ(row.PublicJWK.find(R"("d")"), std::string::npos) << row.PublicJWK;
}

TEST_F(SigningKeysTest, ReopeningKeepsTheKey) {
  auto first = MustOpen();
  ASSERT_TRUE(first);
  const std::string kid = KidOf(*first);
  first.reset();

  auto second = MustOpen(OpenHandle());
  ASSERT_TRUE(second);
  EXPECT_EQ(KidOf(*second), kid);
  EXPECT_EQ(Rows().size(), 1u);

  // RS256 signatures are deterministic: the same key signs the same bytes.
  auto third = MustOpen(OpenHandle());
  ASSERT_TRUE(third);
  const auto a = second->Current(ctx_)->key.Sign(jose::Algorithm::kRS256, "header.payload");
  const auto b = third->Current(ctx_)->key.Sign(jose::Algorithm::kRS256, "header.payload");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Another crypto key never silently makes a new key: it is the clear error,
// and the table stays as it was, also when the stored key is due.
TEST_F(SigningKeysTest, AnotherCryptoKeyIsAClearErrorAndChangesNothing) {
  ASSERT_TRUE(MustOpen());
  const auto before = Rows();
  for (const std::int64_t at : {kStart + 10, kStart + kRotation.count() + 10}) {
    now_ = at;
    auto refused = Open(kOtherCryptoKey, OpenHandle());
    ASSERT_FALSE(refused) << at;
    EXPECT_EQ(refused.error().Identity(), &ErrKeysNotDecryptable);
    EXPECT_EQ(refused.error().Text(),
              "signing keys in the database do not decrypt with the configured crypto key "
              "(HEARTHBRAIDGATE_CRYPTO_KEY): was the key changed?");
    const auto after = Rows();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].ID, before[0].ID);
    EXPECT_EQ(after[0].PrivateKey, before[0].PrivateKey);
    EXPECT_TRUE(after[0].Current());
  }
}

TEST_F(SigningKeysTest, RefusesUnusableSettings) {
  struct Case {
    const char* name;
    std::string crypto_key;
    std::chrono::seconds rotation;
    std::chrono::seconds publish_for;
    const char* error;
  };
  const Case cases[] = {
      {"short key", std::string(16, 'k'), kRotation, kPublishFor,
       "invalid signing key settings: the crypto key must be 32 bytes, not 16"},
      {"zero rotation", kCryptoKey, std::chrono::seconds(0), kPublishFor,
       "invalid signing key settings: the rotation period must be positive"},
      {"negative publish window", kCryptoKey, kRotation, std::chrono::seconds(-1),
       "invalid signing key settings: the publish period must not be negative"},
  };
  for (const Case& c : cases) {
    auto refused = SigningKeys::Open(ctx_, SigningKeyDB(raw_), c.crypto_key, c.rotation, c.publish_for, Clock());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SigningKeysTest, RotatesWhenDueAndPublishesTheOldKeyForItsWindow) {
  auto keys = MustOpen();
  ASSERT_TRUE(keys);
  const std::string old_kid = KidOf(*keys);

  now_ = kStart + kRotation.count() - 1;
  ASSERT_TRUE(keys->Maintain(ctx_));
  EXPECT_EQ(KidOf(*keys), old_kid);
  EXPECT_EQ(Rows().size(), 1u);

  const std::int64_t rotated_at = kStart + kRotation.count();
  now_ = rotated_at;
  ASSERT_TRUE(keys->Maintain(ctx_));
  const std::string new_kid = KidOf(*keys);
  EXPECT_NE(new_kid, old_kid);
  EXPECT_EQ(PublishedKids(*keys), (std::vector<std::string>{new_kid, old_kid}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, new_kid);
  EXPECT_EQ(rows[0].CreatedAt, rotated_at);
  EXPECT_EQ(rows[1].ID, old_kid);
  EXPECT_EQ(rows[1].RetiredAt, rotated_at);
  EXPECT_EQ(rows[1].PublishedUntil, rotated_at + kPublishFor.count());

  // Still published one second before the window closes, and kept.
  now_ = rotated_at + kPublishFor.count() - 1;
  ASSERT_TRUE(keys->Maintain(ctx_));
  EXPECT_EQ(PublishedKids(*keys), (std::vector<std::string>{new_kid, old_kid}));
  EXPECT_EQ(Rows().size(), 2u);

  // Gone from the key set when it closes, even before Maintain deletes it.
  now_ = rotated_at + kPublishFor.count();
  EXPECT_EQ(PublishedKids(*keys), (std::vector<std::string>{new_kid}));
  ASSERT_TRUE(keys->Maintain(ctx_));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, new_kid);
  EXPECT_EQ(KidOf(*keys), new_kid);
}

// Instances sharing the file follow each other: the cache is kept for a
// minute, then the table is read again; a due key is rotated by whichever
// instance reads it first, once.
TEST_F(SigningKeysTest, InstancesFollowEachOthersRotations) {
  auto a = MustOpen();
  auto b = MustOpen(OpenHandle());
  ASSERT_TRUE(a && b);
  const std::string old_kid = KidOf(*a);
  EXPECT_EQ(KidOf(*b), old_kid);

  const std::int64_t b_checked = kStart + kRotation.count() - 30;
  now_ = b_checked;  // stale for b: it reads the table, the key is not due yet
  EXPECT_EQ(KidOf(*b), old_kid);

  now_ = kStart + kRotation.count();
  ASSERT_TRUE(a->Maintain(ctx_));
  const std::string new_kid = KidOf(*a);
  ASSERT_NE(new_kid, old_kid);

  now_ = b_checked + SigningKeys::kRefreshInterval.count() - 1;
  EXPECT_EQ(KidOf(*b), old_kid);  // cached; the old key is still published
  now_ = b_checked + SigningKeys::kRefreshInterval.count();
  EXPECT_EQ(KidOf(*b), new_kid);
  EXPECT_EQ(PublishedKids(*b), (std::vector<std::string>{new_kid, old_kid}));
  EXPECT_EQ(Rows().size(), 2u);

  // Current() alone rotates a due key once its cache is stale.
  now_ = kStart + 2 * kRotation.count();
  const std::string third_kid = KidOf(*b);
  EXPECT_NE(third_kid, new_kid);
  EXPECT_EQ(CurrentRows(), 1);
  EXPECT_EQ(Rows().size(), 3u);
}

// Two instances on one file, several threads each, racing Maintain and
// Current when the key is due: one new current key, which all agree on.
TEST_F(SigningKeysTest, RacingInstancesRotateOnce) {
  std::vector<std::unique_ptr<SigningKeys>> instances;
  instances.push_back(MustOpen());
  instances.push_back(MustOpen(OpenHandle()));
  ASSERT_TRUE(instances[0] && instances[1]);
  const std::string old_kid = KidOf(*instances[0]);

  now_ = kStart + kRotation.count();
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      SigningKeys& keys = *instances[i % 2];
      start.arrive_and_wait();
      if (i < 4) {
        if (auto kept = keys.Maintain(context::Context::Background()); !kept) failures[i] = kept.error().Text();
      } else if (auto current = keys.Current(context::Context::Background()); !current) {
        failures[i] = current.error().Text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Current());
  EXPECT_EQ(rows[1].ID, old_kid);
  EXPECT_EQ(CurrentRows(), 1);
  // Maintain left both caches fresh with the new key.
  EXPECT_EQ(KidOf(*instances[0]), rows[0].ID);
  EXPECT_EQ(KidOf(*instances[1]), rows[0].ID);
}

// Two processes opening the file when the key is due: each generates a key,
// exactly one is stored, and both end up signing with it.
TEST_F(SigningKeysTest, RacingProcessesRotateOnce) {
  ASSERT_TRUE(MustOpen());
  const std::string old_kid = Rows().at(0).ID;
  // No connection crosses the fork: the children open their own.
  raw_.reset();

  int go[2];
  int results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  const std::int64_t due = kStart + kRotation.count();
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(results[0]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(2);
      auto handle = sqldb::DB::Open(file_.string());
      if (!handle) _exit(3);
      auto keys = SigningKeys::Open(context::Context::Background(), SigningKeyDB(*handle), kCryptoKey, kRotation,
                                    kPublishFor, [due] { return due; });
      if (!keys) {
        const std::string text = "!" + keys.error().Text() + "\n";
        (void)!write(results[1], text.data(), text.size());
        _exit(1);
      }
      auto current = (*keys)->Current(context::Context::Background());
      const std::string line = (current ? current->id : "!" + current.error().Text()) + "\n";
      (void)!write(results[1], line.data(), line.size());
      _exit(current ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(results[1]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string output;
  char buf[512];
  for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  close(results[0]);

  raw_ = OpenHandle();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Current());
  EXPECT_EQ(rows[1].ID, old_kid);
  EXPECT_FALSE(rows[1].Current());
  EXPECT_EQ(output, rows[0].ID + "\n" + rows[0].ID + "\n");
}

// While another writer holds the database, a due rotation gives up after
// its bounded attempts with the busy error, writes nothing, and signing
// goes on with the cached key; once the writer is done, it rotates.
TEST_F(SigningKeysTest, BusyDatabaseDelaysTheRotation) {
  auto keys = MustOpen(OpenHandle(sqldb::Options{.busy_timeout = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(keys);
  const std::string old_kid = KidOf(*keys);

  auto writer = raw_->Begin(ctx_);
  ASSERT_TRUE(writer) << writer.error().Text();
  now_ = kStart + kRotation.count();
  auto refused = keys->Maintain(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed to store new signing key: failed to start transaction: database is locked");
  EXPECT_EQ(sqldb::ExtendedCode(refused.error()), sqldb::kBusy);
  EXPECT_EQ(KidOf(*keys), old_kid);  // Current's own refresh fails alike
  ASSERT_TRUE(writer->Rollback());

  EXPECT_EQ(Rows().size(), 1u);
  ASSERT_TRUE(keys->Maintain(ctx_));
  EXPECT_NE(KidOf(*keys), old_kid);
  EXPECT_EQ(CurrentRows(), 1);
}

// What Current() signs verifies with the published key: through jose, and
// through the openssl command line with the key rebuilt from its members.
TEST_F(SigningKeysTest, SignaturesVerifyWithThePublishedKey) {
  auto keys = MustOpen();
  ASSERT_TRUE(keys);
  auto current = keys->Current(ctx_);
  ASSERT_TRUE(current) << current.error().Text();
  auto published = keys->Published(ctx_);
  ASSERT_TRUE(published) << published.error().Text();
  auto public_key = jose::PublicKey::FromJWK(published->front());
  ASSERT_TRUE(public_key) << public_key.error().Text();

  auto token = jose::SignCompact(current->key, jose::Algorithm::kRS256, current->id, R"({"sub":"alice"})");
  ASSERT_TRUE(token) << token.error().Text();
  auto jws = jose::ParseCompact(*token);
  ASSERT_TRUE(jws) << jws.error().Text();
  EXPECT_EQ(jws->kid, current->id);
  EXPECT_TRUE(jose::Verify(*jws, *public_key));

  const fs::path pub = dir_.Path() / "pub.pem";
  const fs::path sig = dir_.Path() / "sig.bin";
  const fs::path input = dir_.Path() / "input";
  const fs::path tampered = dir_.Path() / "tampered";
  const std::string pem = PublicPEM(published->front());
  ASSERT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----")) << pem;
  WriteFile(pub, pem);
  WriteFile(sig, jws->signature);
  WriteFile(input, jws->signing_input);
  WriteFile(tampered, jws->signing_input + "x");
  const auto openssl_verifies = [&](const fs::path& data) {
    const std::string command = "openssl dgst -sha256 -verify '" + pub.string() + "' -signature '" + sig.string() +
                                "' '" + data.string() + "' > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(openssl_verifies(input));
  EXPECT_FALSE(openssl_verifies(tampered));
}

}  // namespace
}  // namespace internal::storage

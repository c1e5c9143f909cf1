#include "internal/storage/signing_keys.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "logger/logger.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::storage {

// The keys as the table held them at the last refresh. Immutable once
// published in snapshot_, so readers share it without the lock.
struct SigningKeys::Snapshot {
  oidc::op::SigningKey current;
  std::int64_t current_created_at = 0;
  // current's public half first, then the keys still published.
  std::vector<jose::JWK> jwks;
  // Parallel to jwks: until when each is published (nullopt: not retired).
  std::vector<std::optional<std::int64_t>> published_until;
};

namespace {

using db::login::SigningKeyRow;

constexpr int kKeyBits = 2048;
constexpr jose::Algorithm kAlgorithm = jose::Algorithm::kRS256;
constexpr std::string_view kAlgorithmName = "RS256";
// Refreshes that may each find the table changed (a first key inserted, a
// rotation) before they settle.
constexpr int kLoadRounds = 3;

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Scrubs a secret string before its memory goes back to the allocator.
void Cleanse(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool Busy(const errors::Error& err) {
  const std::optional<int> code = sqldb::ExtendedCode(err);
  if (!code) return false;
  const int primary = sqldb::PrimaryCode(*code);
  return primary == sqldb::kBusy || primary == sqldb::kLocked;
}

std::string JWKJSON(const jose::JWK& jwk) {
  boost::json::object object;
  object["kty"] = jwk.kty;
  object["kid"] = jwk.kid;
  if (!jwk.use.empty()) object["use"] = jwk.use;
  if (!jwk.alg.empty()) object["alg"] = jwk.alg;
  for (const auto& [name, value] : jwk.params) object[name] = value;
  return boost::json::serialize(object);
}

errors::Result<jose::JWK> ParseJWK(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return errors::Fail(errors::New("public key is not a JSON object"));
  jose::JWK jwk;
  for (const auto& member : value.as_object()) {
    if (!member.value().is_string())
      return errors::Fail(errors::Errorf("public key member {} is not a string", errors::Quote(member.key())));
    std::string text_value(member.value().as_string());
    if (member.key() == "kty") {
      jwk.kty = std::move(text_value);
    } else if (member.key() == "kid") {
      jwk.kid = std::move(text_value);
    } else if (member.key() == "use") {
      jwk.use = std::move(text_value);
    } else if (member.key() == "alg") {
      jwk.alg = std::move(text_value);
    } else {
      jwk.params.emplace(std::string(member.key()), std::move(text_value));
    }
  }
  if (jwk.kty.empty()) return errors::Fail(errors::New("public key has no kty"));
  return jwk;
}

// A fresh current key, sealed for the table; created_at is set by the caller.
errors::Result<SigningKeyRow> GenerateKey(const std::string& crypto_key) {
  auto key = jose::PrivateKey::GenerateRSA(kKeyBits);
  if (!key) return errors::Fail(errors::Wrap("failed to generate signing key", std::move(key).error()));
  jose::JWK jwk = key->PublicJWK("", kAlgorithmName);
  jwk.kid = jose::Thumbprint(jwk);
  auto pem = key->ToPEM();
  if (!pem) return errors::Fail(errors::Wrap("failed to encode signing key", std::move(pem).error()));
  auto sealed = oidc::op::EncryptToken(*pem, crypto_key);
  Cleanse(*pem);
  if (!sealed) return errors::Fail(errors::Wrap("failed to encrypt signing key", std::move(sealed).error()));
  SigningKeyRow row;
  row.ID = jwk.kid;
  row.Algorithm = std::string(kAlgorithmName);
  row.PublicJWK = JWKJSON(jwk);
  row.PrivateKey = std::move(*sealed);
  return row;
}

// The private key of a stored row, checked against the row's identifier so
// that a row whose columns were mixed up is never signed with.
errors::Result<oidc::op::SigningKey> OpenKey(const SigningKeyRow& row, const std::string& crypto_key) {
  if (row.Algorithm != kAlgorithmName) {
    return errors::Fail(
        errors::Errorf("signing key {} has the unsupported algorithm {}", row.ID, errors::Quote(row.Algorithm)));
  }
  auto pem = oidc::op::DecryptToken(row.PrivateKey, crypto_key);
  // The cause stays out: it could only say how the ciphertext is broken,
  // and the operator's remedy is the same.
  if (!pem) return errors::Fail(ErrKeysNotDecryptable);
  auto key = jose::PrivateKey::FromPEM(*pem);
  Cleanse(*pem);
  if (!key) return errors::Fail(errors::Wrapf(key.error(), "signing key {} is not a usable private key", row.ID));
  if (jose::Thumbprint(key->PublicJWK("", kAlgorithmName)) != row.ID) {
    return errors::Fail(errors::Errorf("signing key {} does not match its identifier", row.ID));
  }
  return oidc::op::SigningKey{.id = row.ID, .algorithm = oidc::op::SignatureAlgorithm::kRS256, .key = *std::move(key)};
}

}  // namespace

SigningKeys::SigningKeys(db::login::SigningKeyDB keys, std::string crypto_key, std::chrono::seconds rotation,
                         std::chrono::seconds publish_for, Clock clock)
    : keys_(std::move(keys)),
      crypto_key_(std::move(crypto_key)),
      rotation_(rotation.count()),
      publish_for_(publish_for.count()),
      clock_(clock ? std::move(clock) : Clock(SystemNow)) {}

SigningKeys::~SigningKeys() {
  // The crypto key is the last secret this object holds in the clear.
  OPENSSL_cleanse(crypto_key_.data(), crypto_key_.size());
}

errors::Result<std::unique_ptr<SigningKeys>> SigningKeys::Open(const context::Context& ctx,
                                                               db::login::SigningKeyDB key_db, std::string crypto_key,
                                                               std::chrono::seconds rotation,
                                                               std::chrono::seconds publish_for, Clock clock) {
  if (crypto_key.size() != oidc::op::kSymmetricKeySize) {
    return errors::Fail(errors::Errorf("invalid signing key settings: the crypto key must be {} bytes, not {}",
                                       oidc::op::kSymmetricKeySize, crypto_key.size()));
  }
  if (rotation.count() <= 0) {
    return errors::Fail(errors::New("invalid signing key settings: the rotation period must be positive"));
  }
  if (publish_for.count() < 0) {
    return errors::Fail(errors::New("invalid signing key settings: the publish period must not be negative"));
  }
  std::unique_ptr<SigningKeys> keys(
      new SigningKeys(std::move(key_db), std::move(crypto_key), rotation, publish_for, std::move(clock)));
  std::lock_guard refresh(keys->refresh_mu_);
  ERR_TRY(keys->RefreshLockHeld(ctx));
  return keys;
}

errors::Status SigningKeys::RefreshLockHeld(const context::Context& ctx) {
  std::shared_ptr<const Snapshot> previous;
  {
    std::lock_guard lock(mu_);
    previous = snapshot_;
  }
  bool rotated = false;
  for (int round = 0; round < kLoadRounds; ++round) {
    auto rows = keys_.List(ctx);
    if (!rows) return errors::Fail(std::move(rows).error());
    const std::int64_t now = Now();
    if (rows->empty() || !rows->front().Current()) {
      ERR_TRY(RotateLockHeld(ctx, std::nullopt));
      continue;
    }
    const SigningKeyRow& current = rows->front();

    auto next = std::make_shared<Snapshot>();
    next->current_created_at = current.CreatedAt;
    // The key parsed once: a refresh that finds the same current key keeps
    // the parsed one.
    if (previous && previous->current.id == current.ID) {
      next->current = previous->current;
    } else {
      auto opened = OpenKey(current, crypto_key_);
      if (!opened) return errors::Fail(std::move(opened).error());
      next->current = *std::move(opened);
    }
    // Decrypting comes first so that a wrong crypto key is reported, and
    // nothing is written, even when the key is due.
    if (!rotated && current.CreatedAt + rotation_ <= now) {
      ERR_TRY(RotateLockHeld(ctx, current.ID));
      rotated = true;
      continue;
    }

    next->jwks.push_back(next->current.key.PublicJWK(current.ID, kAlgorithmName));
    next->published_until.emplace_back(std::nullopt);
    for (auto it = rows->begin() + 1; it != rows->end(); ++it) {
      auto jwk = ParseJWK(it->PublicJWK);
      if (!jwk) return errors::Fail(errors::Wrapf(jwk.error(), "signing key {}: {}", it->ID, jwk.error().Text()));
      next->jwks.push_back(*std::move(jwk));
      next->published_until.push_back(it->PublishedUntil);
    }

    std::lock_guard lock(mu_);
    snapshot_ = std::move(next);
    checked_at_ = now;
    return errors::Ok();
  }
  return errors::Fail(errors::New("failed to load signing keys: the table kept changing"));
}

errors::Status SigningKeys::RotateLockHeld(const context::Context& ctx, const std::optional<std::string>& current_id) {
  // Generated before any transaction: it takes long, and the write lock
  // would keep every other writer of the database waiting meanwhile.
  auto generated = GenerateKey(crypto_key_);
  if (!generated) return errors::Fail(std::move(generated).error());
  SigningKeyRow& next = *generated;
  for (int attempt = 1;; ++attempt) {
    // Each attempt decides anew inside its transaction (the conditional
    // retire or insert is the re-read), so a retry after another process
    // held the lock cannot rotate twice.
    const std::int64_t now = Now();
    next.CreatedAt = now;
    auto stored =
        current_id ? keys_.Rotate(ctx, *current_id, next, now, now + publish_for_) : keys_.InsertFirst(ctx, next);
    if (stored) {
      if (!*stored) {
        logger::L.Infof("Another instance changed the signing keys first; dropped the generated key");
      } else if (current_id) {
        logger::L.Infof("Rotated the signing key: {} retired, {} current", *current_id, next.ID);
      } else {
        logger::L.Infof("Generated the signing key {}", next.ID);
      }
      return errors::Ok();
    }
    if (!Busy(stored.error()) || ctx.Done() || attempt >= kRotateAttempts) {
      return errors::Fail(errors::Wrap("failed to store new signing key", std::move(stored).error()));
    }
    logger::L.Warnf("Storing the new signing key met a busy database (attempt {} of {}): {}", attempt, kRotateAttempts,
                    stored.error());
  }
}

errors::Result<std::shared_ptr<const SigningKeys::Snapshot>> SigningKeys::Fresh(const context::Context& ctx) {
  std::shared_ptr<const Snapshot> cached;
  const auto stale = [this] { return Now() - checked_at_ >= kRefreshInterval.count(); };
  {
    std::lock_guard lock(mu_);
    if (!stale()) return snapshot_;
    cached = snapshot_;
  }
  std::unique_lock refresh(refresh_mu_, std::try_to_lock);
  // Another caller is refreshing: the cached keys are still good to use.
  if (!refresh.owns_lock()) return cached;
  {
    std::lock_guard lock(mu_);
    if (!stale()) return snapshot_;  // refreshed while this caller waited
  }
  if (auto refreshed = RefreshLockHeld(ctx); !refreshed) {
    logger::L.Warnf("Failed to refresh the signing keys, using the cached ones: {}", refreshed.error());
    std::lock_guard lock(mu_);
    checked_at_ = Now();
    return snapshot_;
  }
  std::lock_guard lock(mu_);
  return snapshot_;
}

errors::Result<oidc::op::SigningKey> SigningKeys::Current(const context::Context& ctx) {
  auto snapshot = Fresh(ctx);
  if (!snapshot) return errors::Fail(std::move(snapshot).error());
  return (*snapshot)->current;
}

errors::Result<std::vector<jose::JWK>> SigningKeys::Published(const context::Context& ctx) {
  auto snapshot = Fresh(ctx);
  if (!snapshot) return errors::Fail(std::move(snapshot).error());
  const Snapshot& keys = **snapshot;
  const std::int64_t now = Now();
  std::vector<jose::JWK> published;
  published.reserve(keys.jwks.size());
  for (std::size_t i = 0; i < keys.jwks.size(); ++i) {
    if (const auto& until = keys.published_until[i]; until && *until <= now) continue;
    published.push_back(keys.jwks[i]);
  }
  return published;
}

errors::Status SigningKeys::Maintain(const context::Context& ctx) {
  std::lock_guard refresh(refresh_mu_);
  ERR_TRY(RefreshLockHeld(ctx));
  auto deleted = keys_.DeleteExpired(ctx, Now());
  if (!deleted) return errors::Fail(std::move(deleted).error());
  if (*deleted > 0) logger::L.Infof("Deleted {} signing keys past their publish window", *deleted);
  return errors::Ok();
}

}  // namespace internal::storage

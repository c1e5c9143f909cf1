#pragma once

// The provider's signing keys as the storage adapter uses them: the key to
// sign with now, and the public keys to publish.
//
// Keys live in the database (internal::db::login::SigningKeyDB), the private
// half only as PKCS#8 PEM sealed with AES-256-GCM under the crypto key, so
// that every instance on the database signs with the same key and a
// restart keeps it. With no key stored, the first Open generates one (RSA
// 2048, kid = RFC 7638 thumbprint, RS256). The current key is rotated once
// it is older than `rotation`; a retired key stays published for
// `publish_for`, long enough for everything it signed to expire, and is then
// deleted by Maintain.
//
// Rotation generates the new key outside any transaction (RSA generation is
// slow), then, in one transaction, retires the current key only if it is
// still current and stores the new one; when another instance rotated
// first, the generated key is dropped and that instance's key is used.
// A transaction refused because another process holds the database's write
// lock (SQLite busy or locked) is tried again, up to kRotateAttempts times;
// each attempt decides on the table as it is then (its first statement is
// the conditional retire), so a retry never rotates a key twice.
//
// The private key never appears in a log line or an error text.
//
// Thread-safety: safe for concurrent use. A mutex guards the cached keys
// and is never held while generating a key or waiting on the database; one
// refresh runs at a time (per object), and while it runs Current and
// Published keep answering from the cached keys; Maintain waits for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/db/login/keys.hpp"
#include "jose/jose.hpp"
#include "oidc/op/storage.hpp"

namespace internal::storage {

// The stored current key does not decrypt with the configured crypto key.
inline constexpr errors::Sentinel ErrKeysNotDecryptable{
    "signing keys in the database do not decrypt with the configured crypto key (HEARTHBRAIDGATE_CRYPTO_KEY): "
    "was the key changed?"};

class SigningKeys {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  // How long the cached keys are used before the table is read again, so
  // that instances sharing a database follow each other's rotations.
  static constexpr std::chrono::seconds kRefreshInterval{60};
  // Attempts at one rotation's transaction while the database is busy.
  static constexpr int kRotateAttempts = 5;

  // Loads the keys from `key_db` (the migrated local SQL store); with none
  // stored, generates one and stores it; when the current key is older than
  // `rotation`, rotates. `crypto_key` must be 32 bytes. `publish_for`: how
  // long a retired key stays in the key set. `clock` defaults to the system
  // clock.
  //
  // Errors: ErrKeysNotDecryptable (unwrapped) when the current key does not
  // decrypt under `crypto_key`, with the table left as it is; "invalid
  // signing key settings: ..." for a wrong key size or a rotation that is
  // not positive; otherwise the database's or the key generation's failure
  // with context.
  [[nodiscard]] static errors::Result<std::unique_ptr<SigningKeys>> Open(
      const context::Context& ctx, db::login::SigningKeyDB key_db, std::string crypto_key,
      std::chrono::seconds rotation, std::chrono::seconds publish_for, Clock clock = {});

  SigningKeys(const SigningKeys&) = delete;
  SigningKeys& operator=(const SigningKeys&) = delete;
  ~SigningKeys();

  // The key to sign with now (parsed once, cached). When the cache is older
  // than kRefreshInterval, reads the table again and rotates when due; if
  // that fails, keeps signing with the cached key (still published) and
  // logs a warning, trying again after kRefreshInterval.
  [[nodiscard]] errors::Result<oidc::op::SigningKey> Current(const context::Context& ctx);

  // The public keys to publish: the current one first, then the retired
  // ones still within their publish window (latest retired first). Refreshes
  // as Current does.
  [[nodiscard]] errors::Result<std::vector<jose::JWK>> Published(const context::Context& ctx);

  // Reads the table, rotates when the current key is due and deletes the
  // keys past their publish window. For a background task; waits for a
  // refresh that is running. Errors: the database's or the rotation's,
  // with context; ErrKeysNotDecryptable as for Open.
  [[nodiscard]] errors::Status Maintain(const context::Context& ctx);

 private:
  struct Snapshot;  // the keys as last read

  SigningKeys(db::login::SigningKeyDB keys, std::string crypto_key, std::chrono::seconds rotation,
              std::chrono::seconds publish_for, Clock clock);

  // Reads the table, generating or rotating when needed, and replaces the
  // cache. Called with refresh_mu_ held (and mu_ not held).
  [[nodiscard]] errors::Status RefreshLockHeld(const context::Context& ctx);
  // Stores a new current key in place of `current_id` (or as the first key
  // when nullopt). Returns after storing it, or after finding that another
  // instance rotated first.
  [[nodiscard]] errors::Status RotateLockHeld(const context::Context& ctx,
                                              const std::optional<std::string>& current_id);
  // The cache, refreshed first when it is stale and no refresh is running.
  [[nodiscard]] errors::Result<std::shared_ptr<const Snapshot>> Fresh(const context::Context& ctx);

  [[nodiscard]] std::int64_t Now() const { return clock_(); }

  const db::login::SigningKeyDB keys_;
  std::string crypto_key_;       // secret: never logged; written only by the constructor and destructor
  const std::int64_t rotation_;  // seconds
  const std::int64_t publish_for_;
  const Clock clock_;

  // Serialises refreshes (held while generating keys and talking to the
  // database); taken before mu_, never while holding it.
  std::mutex refresh_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_; never null after Open
  std::int64_t checked_at_ = 0;               // guarded by mu_: last refresh attempt
};

}  // namespace internal::storage

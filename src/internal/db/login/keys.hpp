#pragma once

// The provider's signing keys (table login_signing_key). At most one key is
// current (retired_at NULL): the one tokens are signed with. A retired key
// keeps its row, and stays published, until published_until; afterwards it
// may be deleted.
//
// The private key column is opaque here: the caller stores it sealed
// (encrypted) and this store never looks inside. Times are Unix seconds,
// passed in by the caller.
//
// Changes are conditional statements, so that instances sharing the
// database agree on one current key: Retire only retires a key that is
// still current, InsertFirst only inserts when there is no current key, and
// Rotate does both in one transaction. Errors from the database keep their
// SQLite result code (sqldb::ExtendedCode), so that a caller can tell a busy
// or locked database, which is worth retrying, from other failures.
//
// Thread-safety: stateless over the shared database handle; safe for
// concurrent use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::login {

// The key is not a current key (unknown, or retired already).
inline constexpr errors::Sentinel ErrKeyNotCurrent{"signing key is not current"};

// One row of login_signing_key.
struct SigningKeyRow {
  std::string ID;          // RFC 7638 thumbprint of the public key
  std::string Algorithm;   // "RS256"
  std::string PublicJWK;   // the public key as a JSON object
  std::string PrivateKey;  // sealed by the caller; never in the clear
  std::int64_t CreatedAt = 0;
  std::optional<std::int64_t> RetiredAt;       // nullopt: the current key
  std::optional<std::int64_t> PublishedUntil;  // set with RetiredAt

  [[nodiscard]] bool Current() const { return !RetiredAt.has_value(); }
};

class SigningKeyDB {
 public:
  explicit SigningKeyDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Every key: the current ones first (newest created first), then the
  // retired ones, latest retired first. "failed to list signing keys: %w".
  [[nodiscard]] errors::Result<std::vector<SigningKeyRow>> List(const context::Context& ctx) const;

  // Stores `key` as it is (retired or not). A key with the same ID fails
  // with the database's constraint error: "failed to insert signing key: %w".
  [[nodiscard]] errors::Status Insert(const context::Context& ctx, const SigningKeyRow& key) const;

  // Stores `key` (which must be current) only when no key is current: true
  // when it was stored, false when another key is current already (nothing
  // written). "failed to insert signing key: %w".
  [[nodiscard]] errors::Result<bool> InsertFirst(const context::Context& ctx, const SigningKeyRow& key) const;

  // Retires the current key `id`: retired_at = `retired_at`, published until
  // `published_until`. ErrKeyNotCurrent (unwrapped) when `id` is not a
  // current key; "failed to retire signing key: %w" otherwise.
  [[nodiscard]] errors::Status Retire(const context::Context& ctx, std::string_view id, std::int64_t retired_at,
                                      std::int64_t published_until) const;

  // In one transaction: retires `current_id` as Retire does and stores
  // `next` (which must be current) as the current key. True when done; false
  // when `current_id` was no longer the current key (another instance
  // rotated first), in which case nothing is written. The first statement
  // of the transaction is the conditional retire, a write: on SQLite the
  // transaction holds the write lock before it decides anything, so two
  // rotations of one key cannot both win. Errors: "failed to start
  // transaction: %w", "failed to retire signing key: %w", "failed to insert
  // signing key: %w", "failed to commit transaction: %w".
  [[nodiscard]] errors::Result<bool> Rotate(const context::Context& ctx, std::string_view current_id,
                                            const SigningKeyRow& next, std::int64_t retired_at,
                                            std::int64_t published_until) const;

  // Deletes the retired keys whose published_until is at or before `now`;
  // the number deleted. The current key is never deleted.
  // "failed to delete expired signing keys: %w".
  [[nodiscard]] errors::Result<std::int64_t> DeleteExpired(const context::Context& ctx, std::int64_t now) const;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::login

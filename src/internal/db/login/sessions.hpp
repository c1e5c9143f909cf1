#pragma once

// Sessions at our origin after a completed login (table login_session): what
// lets a browser that signed in through a backend sign in again without
// visiting it. The cookie's value is never stored, only its digest.
//
// A session is live while its absolute expiry has not passed and it was used
// within the idle lifetime the caller passes. Times are Unix seconds, passed
// in by the caller.
//
// Thread-safety: stateless over the shared database handle; safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "uuid/uuid.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::login {

// No live session has that cookie (unknown, ended, or past a lifetime).
inline constexpr errors::Sentinel ErrNoSession{"no live session"};

struct Session {
  std::string ID;         // the ID tokens' sid; never the cookie
  std::string TokenHash;  // base64url SHA-256 of the cookie's value
  std::string Subject;    // our subject
  uuid::UUID BackendID;   // the backend the user signed in at
  std::int64_t AuthTime = 0;
  std::string ACR;  // as the backend's ID token gave it; empty when it gave none
  std::string AMR;  // space-separated; empty when the ID token gave none
  std::int64_t CreatedAt = 0;
  std::int64_t LastUsedAt = 0;
  std::int64_t ExpiresAt = 0;  // the absolute lifetime's end
};

class SessionDB {
 public:
  explicit SessionDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Stores `session` and, in the same transaction, deletes the session whose
  // cookie digest is `replaced` (the browser's previous one; none when
  // empty), so that a browser holds one session, and names the session in
  // the login `login_id` left it (login_request.session_id; none when empty).
  // Errors: "failed to start transaction: %w", "failed to store session:
  // %w", "failed to commit transaction: %w".
  [[nodiscard]] errors::Status Replace(const context::Context& ctx, const Session& session, std::string_view replaced,
                                       std::string_view login_id = {}) const;
  // The live session with that cookie digest at `now`, idle for at most
  // `idle`. ErrNoSession, or "failed to get session: %w".
  [[nodiscard]] errors::Result<Session> FindLive(const context::Context& ctx, std::string_view token_hash,
                                                 std::int64_t now, std::chrono::seconds idle) const;
  // Records a use of the session at `now` (the idle lifetime counts from
  // there). A session gone meanwhile is not an error.
  [[nodiscard]] errors::Status Touch(const context::Context& ctx, std::string_view id, std::int64_t now) const;
  // Deletes the session with that cookie digest, if any.
  [[nodiscard]] errors::Status Delete(const context::Context& ctx, std::string_view token_hash) const;
  // Deletes up to `limit` sessions that are not live at `now`; the number
  // deleted.
  [[nodiscard]] errors::Result<std::int64_t> Purge(const context::Context& ctx, std::int64_t now,
                                                   std::chrono::seconds idle, int limit) const;

 private:
  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::login

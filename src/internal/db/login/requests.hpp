#pragma once

// Pending logins (table login_request, beside the authorisation request of
// auth_request_2 it belongs to) and the users signed in through the
// backends (table login_user).
//
// A login moves kPending -> kSignedIn (with our code) or -> kEnded. Every move
// is one conditional UPDATE, so two callbacks racing for one login cannot
// both win. Times are Unix seconds, passed in by the caller.
//
// Thread-safety: stateless over the shared database handle; safe for
// concurrent use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "internal/model/authrequest.hpp"
#include "internal/model/login.hpp"
#include "uuid/uuid.hpp"

namespace sqldb {
class DB;
}

namespace internal::db::login {

// No login request (or user, or code) matches.
inline constexpr errors::Sentinel ErrNotFound{"login request not found"};
// The login request is not in the state the operation needs (already
// claimed, finished or ended), or its code was issued already.
inline constexpr errors::Sentinel ErrWrongState{"login request is not in the expected state"};
// The code's lifetime has passed.
inline constexpr errors::Sentinel ErrCodeExpired{"authorization code expired"};

using ::internal::model::LoginRequest;
using ::internal::model::LoginStatus;

// A login request together with the authorisation request it belongs to.
struct Pending {
  ::internal::model::AuthRequest Request;
  LoginRequest Login;
};

// A user as the latest login gave it.
struct User {
  std::string Subject;
  uuid::UUID BackendID;
  std::string Claims;  // a JSON object
};

class LoginRequestDB {
 public:
  explicit LoginRequestDB(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Stores the authorisation request and its login in one transaction:
  // both rows or neither. The login is stored with its status, subject and
  // auth time: pending, or signed in already (a session answered it). Errors: "failed to start transaction: %w",
  // "failed to insert in DB: %w", "failed to commit transaction: %w".
  [[nodiscard]] errors::Status Create(const context::Context& ctx, const ::internal::model::AuthRequest& request,
                                      const LoginRequest& login) const;
  // By the authorisation request's ID, or by the state sent to the backend. ErrNotFound, or "failed to get login
  // request: %w".
  [[nodiscard]] errors::Result<Pending> GetByID(const context::Context& ctx, const uuid::UUID& id) const;
  [[nodiscard]] errors::Result<Pending> GetByState(const context::Context& ctx, std::string_view state) const;

  // Moves the login from `from` to `to`; ErrWrongState when it was not in
  // `from` (or does not exist).
  [[nodiscard]] errors::Status Transition(const context::Context& ctx, const uuid::UUID& id, LoginStatus from,
                                          LoginStatus to) const;
  // kPending -> kSignedIn with the user, the digest of our authorisation
  // code (valid until `code_expires_at`, the row kept at least as long) and
  // the user's claims stored, in one transaction: the one write of a
  // finished login. ErrWrongState when the login was not pending (another
  // callback finished or ended it).
  [[nodiscard]] errors::Status SignIn(const context::Context& ctx, const uuid::UUID& id, const User& user,
                                      std::int64_t auth_time, std::string_view code_hash, std::int64_t code_expires_at,
                                      std::int64_t now) const;

  // Records the digest of our authorisation code for a signed-in login
  // whose code was not issued yet; the row is kept at least until the code
  // expires. ErrWrongState otherwise.
  [[nodiscard]] errors::Status SaveCode(const context::Context& ctx, const uuid::UUID& id, std::string_view code_hash,
                                        std::int64_t expires_at) const;
  // The login the code with that digest belongs to, the code left as it
  // is (TokenDB::IssueTokens spends it with the tokens it buys). A code used
  // before is answered with `replay` set (the caller refuses it and revokes
  // what the first use issued). ErrNotFound for an unknown code,
  // ErrCodeExpired for an unused one past its lifetime.
  struct FoundCode {
    Pending pending;
    bool replay = false;
  };
  [[nodiscard]] errors::Result<FoundCode> FindCode(const context::Context& ctx, std::string_view code_hash,
                                                   std::int64_t now) const;

  // The user with that subject. ErrNotFound, or "failed to get user: %w".
  [[nodiscard]] errors::Result<User> GetUser(const context::Context& ctx, std::string_view subject) const;

  // Deletes up to `limit` logins (and their authorisation requests) that
  // expired before `now`; the number deleted.
  [[nodiscard]] errors::Result<std::int64_t> Purge(const context::Context& ctx, std::int64_t now, int limit) const;

 private:
  [[nodiscard]] errors::Result<Pending> GetWhere(const context::Context& ctx, std::string_view where,
                                                 std::string_view key) const;

  std::shared_ptr<sqldb::DB> db_;  // never null
};

}  // namespace internal::db::login

// The storage adapter's operations behind the completed login: our
// authorisation codes, the requests the callback and the token endpoint read,
// and readiness. Without LoginSettings each answers NotImplemented with its own
// name, as the rest of the unsupported operations do.

#include <utility>

#include "internal/storage/storage.hpp"
#include "logger/logger.hpp"
#include "oidc/op/oauth_error.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::storage {
namespace {

using oidc::op::NotImplemented;

// Unix seconds, the unit SaveAuthCode stores as a code's expiry and AuthRequestByCode hands to
// UseCode; both must stay on this clock and unit to be comparable.
std::int64_t Now() { return timestamp::Time::Now().UnixSeconds(); }

// Turns the provider's textual ID into the UUID that the login store is keyed by. Text that does
// not parse fails here, before any query runs.
errors::Result<uuid::UUID> RequestID(std::string_view id) {
  auto parsed = uuid::Parse(id);
  if (!parsed) return errors::Fail(errors::New("invalid auth request id"));
  return *parsed;
}

}  // namespace

// Members initialise in declaration order, so local_storage_ is already set when logins_ and
// tokens_ are taken from it. Moving out of *login leaves the optional engaged, so the two later
// tests of login still see it as given. The three pointers are therefore set or null together,
// which is why the operations below test secrets_ alone.
Storage::Storage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends,
                 std::optional<LoginSettings> login)
    : local_storage_(std::move(local_storage)),
      initialized_backends_(std::move(initialized_backends)),
      secrets_(login ? std::make_unique<const LoginSecrets>(std::move(*login)) : nullptr),
      logins_(login ? local_storage_->LoginRequestStorage() : nullptr),
      tokens_(login ? local_storage_->TokenStorage() : nullptr) {}

// Dereferences logins_ without a check, so callers must have tested secrets_ first. The request
// and its login come from one GetByID read and are returned as one object.
errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::loginRequestByID(const context::Context& ctx,
                                                                                 std::string_view id) const {
  auto request_id = RequestID(id);
  if (!request_id) return errors::Fail(request_id.error());
  auto pending = logins_->GetByID(ctx, *request_id);
  if (!pending) return errors::Fail(errors::Wrap("failed to get auth request", std::move(pending).error()));
  auto request = std::make_shared<model::AuthRequest>(std::move(pending->Request));
  request->Login = std::make_shared<const model::LoginRequest>(std::move(pending->Login));
  // Set here and in AuthRequestByCode, but not on the requests that CreateAuthRequest or
  // getClientWithDetails build.
  request->AnswersClientID = true;
  return std::shared_ptr<oidc::op::AuthRequest>(std::move(request));
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::AuthRequestByID(const context::Context& ctx,
                                                                                std::string_view id) {
  if (!secrets_) return errors::Fail(NotImplemented("AuthRequestByID"));
  return loginRequestByID(ctx, id);
}

errors::Status Storage::SaveAuthCode(const context::Context& ctx, std::string_view id, std::string_view code) {
  if (!secrets_) return errors::Fail(NotImplemented("SaveAuthCode"));
  auto request_id = RequestID(id);
  if (!request_id) return errors::Fail(request_id.error());
  // The count is added to Unix seconds, so kCodeLifetime has to be in seconds: with a count of 60,
  // a code saved at 1000 would get the expiry 1060.
  const std::int64_t expires_at = Now() + kCodeLifetime.count();
  // The store receives the digest, not the code itself. AuthRequestByCode must digest in the same
  // way or no saved code would be found.
  if (auto saved = logins_->SaveCode(ctx, *request_id, LoginSecrets::Digest(code), expires_at); !saved) {
    return errors::Fail(errors::Wrap("failed to save auth code", std::move(saved).error()));
  }
  return errors::Ok();
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> Storage::AuthRequestByCode(const context::Context& ctx,
                                                                                  std::string_view code) {
  if (!secrets_) return errors::Fail(NotImplemented("AuthRequestByCode"));
  // Looking the code up and marking it used is one store call; splitting it would let two
  // concurrent exchanges both succeed.
  auto redeemed = logins_->UseCode(ctx, LoginSecrets::Digest(code), Now());
  if (!redeemed) {
    // Not found becomes a plain "unknown code", while other store failures keep their cause.
    if (errors::Is(redeemed.error(), db::login::ErrNotFound)) return errors::Fail(errors::New("unknown code"));
    return errors::Fail(errors::Wrap("failed to redeem code", std::move(redeemed).error()));
  }
  const model::AuthRequest& request = redeemed->pending.Request;
  if (redeemed->replay) {
    // RFC 6749 §10.5: a code used twice revokes what its first use issued.
    logger::L.Warnf("Authorization code of auth request {} used again: revoking its grant", request.ID);
    // Grants are named by the request's ID in text form. A failed revocation is only logged: the
    // caller gets "code already used" either way, and no request.
    if (auto revoked = revokeGrant(ctx, request.ID.String()); !revoked) {
      logger::L.Errorf("Failed to revoke grant {}: {}", request.ID, revoked.error());
    }
    return errors::Fail(errors::New("code already used"));
  }
  // Copies the request, since `request` refers into `redeemed`; the login is then moved out of the
  // same object.
  auto answer = std::make_shared<model::AuthRequest>(request);
  answer->Login = std::make_shared<const model::LoginRequest>(std::move(redeemed->pending.Login));
  answer->AnswersClientID = true;
  return std::shared_ptr<oidc::op::AuthRequest>(std::move(answer));
}

errors::Status Storage::DeleteAuthRequest(const context::Context& /*ctx*/, std::string_view /*id*/) {
  if (!secrets_) return errors::Fail(NotImplemented("DeleteAuthRequest"));
  // The code was marked used when AuthRequestByCode redeemed it, atomically,
  // so that of two concurrent exchanges only one ever gets this far.
  return errors::Ok();
}

errors::Status Storage::revokeGrant(const context::Context& ctx, std::string_view grant_id) const {
  return tokens_->RevokeGrant(ctx, grant_id);
}

errors::Status Storage::Health(const context::Context& ctx) {
  if (!secrets_) return errors::Fail(NotImplemented("Health"));
  if (auto answered = local_storage_->Ping(ctx); !answered) {
    return errors::Fail(errors::Wrap("database does not answer", std::move(answered).error()));
  }
  return errors::Ok();
}

}  // namespace internal::storage

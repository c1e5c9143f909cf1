// The completed login's adapter: its side of the authorisation path, our
// authorisation codes, the requests the callback and the token endpoint read,
// and readiness.

#include "internal/storage/login_storage.hpp"

#include <utility>

#include "internal/storage/failures.hpp"
#include "logger/logger.hpp"
#include "oidc/op/oauth_error.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::storage {
namespace {

// Whole seconds of the wall clock. SaveAuthCode computes a code's expiry from it and
// AuthRequestByCode has it checked against it, so both must keep the same unit.
std::int64_t Now() { return timestamp::Time::Now().UnixSeconds(); }

// A store that keeps no sessions answers null. The empty optional then makes Sessions() null and
// signInFromSession return at once, which leaves the login pending for the backend.
std::optional<LoginSessions> SessionsOver(const db::Storage& store, const LoginSecrets& secrets) {
  std::unique_ptr<db::login::SessionDB> sessions = store.SessionStorage();
  if (!sessions) return std::nullopt;
  return LoginSessions(std::shared_ptr<const db::login::SessionDB>(std::move(sessions)), secrets);
}

// A malformed ID fails here, before the store is asked; the error does not repeat the input.
errors::Result<uuid::UUID> RequestID(std::string_view id) {
  auto parsed = uuid::Parse(id);
  if (!parsed) return errors::Fail(errors::New("invalid auth request id"));
  return *parsed;
}

}  // namespace

// Members are built in the order the class declares them, not the order written here. sessions_
// keeps a pointer to the secrets, so secrets_ must stay declared before it, and SessionsOver gets
// the member because `login` has been moved from by then.
LoginStorage::LoginStorage(std::shared_ptr<internal::db::Storage> local_storage, BackendClients initialized_backends,
                           LoginSettings login)
    : AuthorizeStorage(std::move(local_storage), std::move(initialized_backends)),
      secrets_(std::move(login)),
      logins_(LocalStorage()->LoginRequestStorage()),
      tokens_(LocalStorage()->TokenStorage()),
      sessions_(SessionsOver(*LocalStorage(), secrets_)) {}

namespace {

// Whether a live session answers `request` without the backend: it is at the
// request's backend, and the client asks neither for a new login, consent
// or an account choice, nor for a sign-in younger than the session's.
bool SessionAnswers(const db::login::Session& session, const oidc::op::ParsedAuthRequest& request,
                    const uuid::UUID& backend_id, std::int64_t now) {
  if (session.BackendID != backend_id) return false;
  for (const std::string& prompt : request.prompt) {
    if (prompt == "login" || prompt == "consent" || prompt == "select_account") return false;
  }
  // A sign-in time ahead of `now` is refused before the subtraction, whose negative result the
  // cast would turn into a huge number. With AuthTime 1000 and max_age 60, a request at 1060 is
  // answered and one at 1061 is not; max_age 0 accepts only a sign-in of the same second. Without
  // max_age the sign-in's age does not matter.
  if (request.max_age &&
      (now < session.AuthTime || static_cast<std::uint64_t>(now - session.AuthTime) > *request.max_age)) {
    return false;
  }
  return true;
}

}  // namespace

void LoginStorage::signInFromSession(const context::Context& ctx, const oidc::op::ParsedAuthRequest& request,
                                     const model::AuthRequest& auth_request, const HeldLookups& held,
                                     model::LoginRequest& login) const {
  if (!sessions_ || held.session_cookies.empty()) return;
  // The request's creation time is the one clock here, so the session's lifetimes, max_age and the
  // recorded use are all judged at the same moment.
  const std::int64_t now = auth_request.CreationDate.UnixSeconds();
  auto live = sessions_->Live(ctx, held.session_cookies, now);
  if (!live) {
    // The backend is asked instead, as without a session.
    logger::L.Errorf("Failed to read the session for auth request {}: {}", auth_request.ID, live.error());
    return;
  }
  if (!*live || !SessionAnswers(**live, request, auth_request.BackendID, now)) return;
  // A use that could not be recorded does not undo the sign-in; the session's idle lifetime just
  // keeps running from its previous use.
  if (auto touched = sessions_->Touch(ctx, **live, now); !touched) {
    logger::L.Errorf("Failed to record the use of a session: {}", touched.error());
  }
  // saveRequest calls this before Create, so the login's row is written as signed in from the
  // start and needs no second write.
  login.Status = model::LoginStatus::kSignedIn;
  login.Subject = (*live)->Subject;
  // The time the user really signed in, not `now`: reusing a session must not make the sign-in
  // look fresher to a client that judges its age.
  login.AuthTime = (*live)->AuthTime;
  login.SessionID = (*live)->ID;
  logger::L.Infof("User signed in from their session for auth request {}", auth_request.ID);
}

errors::Status LoginStorage::saveRequest(const context::Context& ctx, const oidc::op::ParsedAuthRequest& request,
                                         const model::AuthRequest& auth_request, HeldLookups* held) const {
  auto login = secrets_.NewLogin(request, auth_request.CreationDate.UnixSeconds());
  if (!login) return errors::Fail(login.error());
  if (held != nullptr) signInFromSession(ctx, request, auth_request, *held, *login);
  // `held` gets the login only after this succeeds, so readRequest cannot answer from memory for a
  // request that was never stored.
  if (auto saved = logins_->Create(ctx, auth_request, *login); !saved) {
    return errors::Fail(errors::Wrap("failed to save auth request", saved.error()));
  }
  if (held != nullptr) {
    login->ID = auth_request.ID;
    held->login = std::make_shared<const model::LoginRequest>(std::move(*login));
  }
  return errors::Ok();
}

// `own_request` may be true only when `held` and its request are set, since both are dereferenced
// unchecked. In that case the answer is a copy of what saveRequest kept, without a query.
errors::Result<model::AuthRequest> LoginStorage::readRequest(const context::Context& ctx, const uuid::UUID& id,
                                                             const HeldLookups* held, bool own_request) const {
  // The request is read together with its login.
  if (own_request && held->login != nullptr) {
    model::AuthRequest request = *held->request;
    request.Login = held->login;
    return request;
  }
  auto pending = logins_->GetByID(ctx, id);
  if (!pending) return errors::Fail(CouldNotCheck(std::move(pending).error()));
  pending->Request.Login = std::make_shared<const model::LoginRequest>(std::move(pending->Login));
  return std::move(pending->Request);
}

// Answers the client, an error, or nullopt when the identifier is no registered client but may
// still be the ID of an authorisation request.
std::optional<AuthorizeStorage::ClientResult> LoginStorage::registeredClient(const context::Context& ctx,
                                                                             std::string_view client_id,
                                                                             HeldLookups* held) const {
  // A client registered under a UUID-shaped identifier can sign in: the
  // client table is asked first, except for the ID this request has just
  // drawn at random for its own authorisation request (no client can have
  // been registered under it).
  const bool own_request = held != nullptr && held->request != nullptr && uuid::Parse(client_id) == held->request->ID;
  if (own_request) return std::nullopt;
  auto client = LocalStorage()->ClientStorage()->GetClientByID(ctx, client_id);
  if (client) {
    // Copied before the client is moved into the answer below.
    if (held != nullptr) held->client = static_cast<const model::ClientConfig&>(*client);
    client->LoginComplete = true;
    return ClientResult(std::make_unique<model::Client>(std::move(*client)));
  }
  // Only a UUID that the table does not know falls through to nullopt. An unknown "my-app" is an
  // error at once, as it cannot be a request's ID, and a failing store is an error even for a
  // UUID, so that an outage is not taken for absence.
  if (!errors::Is(client.error(), db::client::ErrNotFound) || !uuid::Parse(client_id)) {
    return ClientResult(errors::Fail(CouldNotCheck(
        errors::Wrapf(client.error(), "failed to get client {} from local storage: {}", client_id, client.error()))));
  }
  return std::nullopt;
}

void LoginStorage::completeClient(const context::Context& ctx, model::AuthRequest& request,
                                  model::Client& client) const {
  // Without a login there is no upstream state to build the flow cookie from, so request and
  // client stay as they were.
  if (request.Login == nullptr) return;
  request.LoginHeaders.emplace_back("Set-Cookie", secrets_.SetCookie(request.Login->UpstreamState, ctx));
  client.LoginComplete = true;
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> LoginStorage::loginRequestByID(const context::Context& ctx,
                                                                                      std::string_view id) const {
  auto request_id = RequestID(id);
  if (!request_id) return errors::Fail(request_id.error());
  auto pending = logins_->GetByID(ctx, *request_id);
  if (!pending) return errors::Fail(errors::Wrap("failed to get auth request", std::move(pending).error()));
  auto request = std::make_shared<model::AuthRequest>(std::move(pending->Request));
  request->Login = std::make_shared<const model::LoginRequest>(std::move(pending->Login));
  request->AnswersClientID = true;
  return std::shared_ptr<oidc::op::AuthRequest>(std::move(request));
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> LoginStorage::AuthRequestByID(const context::Context& ctx,
                                                                                     std::string_view id) {
  return loginRequestByID(ctx, id);
}

// Only the code's digest reaches the store, so AuthRequestByCode must digest the presented code
// the same way to find it. The expiry is stored as an absolute time, fixed when the code is saved.
errors::Status LoginStorage::SaveAuthCode(const context::Context& ctx, std::string_view id, std::string_view code) {
  auto request_id = RequestID(id);
  if (!request_id) return errors::Fail(request_id.error());
  const std::int64_t expires_at = Now() + kCodeLifetime.count();
  if (auto saved = logins_->SaveCode(ctx, *request_id, LoginSecrets::Digest(code), expires_at); !saved) {
    return errors::Fail(errors::Wrap("failed to save auth code", std::move(saved).error()));
  }
  return errors::Ok();
}

errors::Result<std::shared_ptr<oidc::op::AuthRequest>> LoginStorage::AuthRequestByCode(const context::Context& ctx,
                                                                                       std::string_view code) {
  auto redeemed = logins_->FindCode(ctx, LoginSecrets::Digest(code), Now());
  if (!redeemed) {
    // The store did answer, so this error skips CouldNotCheck and stays unmarked; the provider can
    // then refuse the code instead of reporting a failure.
    if (errors::Is(redeemed.error(), db::login::ErrNotFound)) return errors::Fail(errors::New("unknown code"));
    return errors::Fail(CouldNotCheck(errors::Wrap("failed to redeem code", std::move(redeemed).error())));
  }
  const model::AuthRequest& request = redeemed->pending.Request;
  if (redeemed->replay) {
    // RFC 6749 §10.5: a code used twice revokes what its first use issued.
    logger::L.Warnf("Authorization code of auth request {} used again: revoking its grant", request.ID);
    // The request's ID is also the grant ID its tokens are stored under. When revoking fails the
    // exchange is still refused, and only the log tells of it.
    if (auto revoked = revokeGrant(ctx, request.ID.String()); !revoked) {
      logger::L.Errorf("Failed to revoke grant {}: {}", request.ID, revoked.error());
    }
    return errors::Fail(errors::New("code already used"));
  }
  // `request` refers into `redeemed`, so it is copied; the login, a separate member, can then be
  // moved out.
  auto answer = std::make_shared<model::AuthRequest>(request);
  answer->Login = std::make_shared<const model::LoginRequest>(std::move(redeemed->pending.Login));
  answer->AnswersClientID = true;
  return std::shared_ptr<oidc::op::AuthRequest>(std::move(answer));
}

errors::Status LoginStorage::DeleteAuthRequest(const context::Context& /*ctx*/, std::string_view /*id*/) {
  // A code is spent in the transaction that stores its tokens (issueTokens),
  // so that of two concurrent exchanges only one commits; the request is
  // purged with its login.
  return errors::Ok();
}

errors::Status LoginStorage::revokeGrant(const context::Context& ctx, std::string_view grant_id) const {
  return tokens_->RevokeGrant(ctx, grant_id);
}

// Asks the local database only; no backend is contacted, so one that is down does not show here.
errors::Status LoginStorage::Health(const context::Context& ctx) {
  if (auto answered = LocalStorage()->Ping(ctx); !answered) {
    return errors::Fail(errors::Wrap("database does not answer", std::move(answered).error()));
  }
  return errors::Ok();
}

}  // namespace internal::storage

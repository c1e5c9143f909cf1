#pragma once

// One authorisation request a client application started at /authorize,
// bound to one authentication backend, as the provider sees it through
// oidc::op::AuthRequest. Made per HTTP request; not shared between requests.
//
// The operations answer fixed policy values; note that GetClientID() answers
// the request's own identifier, not ClientID: the provider looks the client up
// again with it, which sends the lookup through the storage adapter's
// authorisation-request path (the one that attaches the backend).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "internal/model/backend_login.hpp"
#include "internal/model/login.hpp"
#include "oidc/op/auth_request.hpp"
#include "timestamp/timestamp.hpp"
#include "uuid/uuid.hpp"

namespace internal::model {

struct AuthRequest : oidc::op::AuthRequest {
  uuid::UUID ID;                    // fresh v4 identifier of this request
  std::string ClientID;             // the client application's client_id
  std::vector<std::string> Scopes;  // requested scopes
  std::string RedirectURI;          // the client application's redirect_uri
  std::string State;                // the client application's state
  std::string Nonce;                // the client application's nonce
  std::string ResponseType;         // the requested response_type
  timestamp::Time CreationDate;     // when the request was made, in UTC
  // When the user signed in. Requests answered without the completed login
  // carry no sign-in, so this stays the zero time; with it, GetAuthTime
  // answers from Login.
  timestamp::Time AuthTime;
  std::string CodeChallenge;        // code_challenge
  std::string CodeChallengeMethod;  // code_challenge_method
  uuid::UUID BackendID;             // the backend this request is bound to
  // The backend's relying-party client. Non-owning: the client belongs to the
  // storage adapter's map of initialised backends and lives for the process.
  // Null until the storage adapter attaches it.
  const BackendLogin* Backend = nullptr;
  // The signed-in user. The nil UUID, whose text GetSubject answers, unless
  // Login is attached: then the subject is Login's.
  uuid::UUID UserID;
  // What Done answers without Login: false, since only the completed login
  // finishes a request (Login's status then decides).
  bool done = false;

  // With the completed login only (null otherwise): the login of this
  // request, as stored. When set, Done, GetSubject and GetAuthTime answer
  // from it and GetCodeChallenge answers nullopt for a request without PKCE.
  std::shared_ptr<const LoginRequest> Login;
  // Set on requests answered for the token endpoint and the callback: then
  // GetClientID and GetAudience answer the client application's ClientID, as
  // a provider that issues tokens needs, instead of the request's ID.
  bool AnswersClientID = false;
  // Header fields for the browser's redirect to the backend (the flow
  // cookie); attached by the storage adapter, never stored.
  std::vector<std::pair<std::string, std::string>> LoginHeaders;

  // Fills this (empty) request from the provider's parsed request and the
  // chosen backend: a fresh v4 ID, the client's parameters, CreationDate now
  // in UTC. Scopes are the parsed list joined with single spaces and split
  // again at every single space (an empty list becomes {""}). AuthTime,
  // UserID, Backend and done are left alone.
  // Error: only when the random source fails, as oidc::op::AbortRequest
  // around the cause; the request is then left unchanged.
  [[nodiscard]] errors::Status FromOIDCAuthRequest(const oidc::op::ParsedAuthRequest& request,
                                                   const uuid::UUID& backend_id);

  // oidc::op::AuthRequest
  [[nodiscard]] bool Done() const override { return Login ? Login->Status == LoginStatus::kSignedIn : done; }
  [[nodiscard]] std::string GetACR() const override { return {}; }
  [[nodiscard]] std::vector<std::string> GetAMR() const override { return {}; }
  // {ID as text}.
  [[nodiscard]] std::vector<std::string> GetAudience() const override {
    return {AnswersClientID ? ClientID : ID.String()};
  }
  [[nodiscard]] timestamp::Time GetAuthTime() const override;
  // The text of ID (not ClientID), unless AnswersClientID.
  [[nodiscard]] std::string GetClientID() const override { return AnswersClientID ? ClientID : ID.String(); }
  // Always a record, also when both parts are empty (unless Login is set).
  [[nodiscard]] std::optional<oidc::op::CodeChallenge> GetCodeChallenge() const override {
    if (Login && CodeChallenge.empty()) return std::nullopt;
    return oidc::op::CodeChallenge{.challenge = CodeChallenge, .method = CodeChallengeMethod};
  }
  [[nodiscard]] std::string GetID() const override { return ID.String(); }
  [[nodiscard]] std::string GetNonce() const override { return Nonce; }
  [[nodiscard]] std::string GetRedirectURI() const override { return RedirectURI; }
  // "query", whatever response_mode the client sent, unless Login is
  // attached: then the response_mode the login kept ("query" when none).
  [[nodiscard]] std::string GetResponseMode() const override {
    return Login && !Login->ResponseMode.empty() ? Login->ResponseMode : "query";
  }
  [[nodiscard]] std::string GetResponseType() const override { return ResponseType; }
  [[nodiscard]] std::vector<std::string> GetScopes() const override { return Scopes; }
  [[nodiscard]] std::string GetState() const override { return State; }
  // The text of UserID: the nil UUID's text for every request made here
  // without the completed login.
  [[nodiscard]] std::string GetSubject() const override { return Login ? Login->Subject : UserID.String(); }
  // The claims parameter the login kept; empty without Login.
  [[nodiscard]] std::string GetClaims() const override { return Login ? Login->Claims : std::string(); }
  // The session the login left or came from; empty without Login.
  [[nodiscard]] std::string GetSessionID() const override { return Login ? Login->SessionID : std::string(); }
};

}  // namespace internal::model

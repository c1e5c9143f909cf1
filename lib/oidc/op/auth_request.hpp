#pragma once

// The provider's view of an authorisation request: the parameters it parsed
// from /authorize, and the request record a Storage keeps for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timestamp/timestamp.hpp"

namespace oidc::op {

// The PKCE parameters of a request (RFC 7636).
struct CodeChallenge {
  std::string challenge;  // code_challenge
  std::string method;     // code_challenge_method ("plain", "S256" or empty)

  friend bool operator==(const CodeChallenge&, const CodeChallenge&) = default;
};

// The parameters of an authorisation request as the provider decoded them
// from the query or the form body. Space-delimited parameters are split at
// single spaces; absent parameters are empty. Unknown parameters are not kept.
struct ParsedAuthRequest {
  std::string client_id;
  std::vector<std::string> scope;
  std::string response_type;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string response_mode;
  std::string display;
  std::vector<std::string> prompt;
  std::optional<std::uint64_t> max_age;  // seconds; absent when not sent
  std::vector<std::string> ui_locales;
  std::string id_token_hint;
  std::string login_hint;
  std::vector<std::string> acr_values;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string request;      // a request object (JWT); never honoured, only detected
  std::string request_uri;  // where a request object is; never honoured, only detected
  // The claims parameter as sent (JSON text; see claims_request.hpp); empty
  // when absent. The full provider refuses the request when it does not
  // parse, so a storage may keep it as it is.
  std::string claims;

  friend bool operator==(const ParsedAuthRequest&, const ParsedAuthRequest&) = default;
};

// An authorisation request as a Storage answers it. Implementations are
// plain records read from one request-handling thread at a time; none of the
// operations fails.
class AuthRequest {
 public:
  virtual ~AuthRequest() = default;

  // Whether the user has finished authenticating.
  [[nodiscard]] virtual bool Done() const = 0;
  [[nodiscard]] virtual std::string GetACR() const = 0;
  [[nodiscard]] virtual std::vector<std::string> GetAMR() const = 0;
  [[nodiscard]] virtual std::vector<std::string> GetAudience() const = 0;
  [[nodiscard]] virtual timestamp::Time GetAuthTime() const = 0;
  // The identifier the provider looks the client up with (GetClientByClientID).
  [[nodiscard]] virtual std::string GetClientID() const = 0;
  // nullopt when the request carries no PKCE parameters at all.
  [[nodiscard]] virtual std::optional<CodeChallenge> GetCodeChallenge() const = 0;
  [[nodiscard]] virtual std::string GetID() const = 0;
  [[nodiscard]] virtual std::string GetNonce() const = 0;
  [[nodiscard]] virtual std::string GetRedirectURI() const = 0;
  // "query", "fragment" or "form_post": how the answer goes back to the client.
  [[nodiscard]] virtual std::string GetResponseMode() const = 0;
  [[nodiscard]] virtual std::string GetResponseType() const = 0;
  [[nodiscard]] virtual std::vector<std::string> GetScopes() const = 0;
  [[nodiscard]] virtual std::string GetState() const = 0;
  // The authenticated user's identifier.
  [[nodiscard]] virtual std::string GetSubject() const = 0;
  // The claims parameter the request was made with (ParsedAuthRequest::claims),
  // for the ID token of its code; empty when there was none or the storage
  // does not keep it (the default).
  [[nodiscard]] virtual std::string GetClaims() const { return {}; }
  // The provider's own session the user signed in with, for the ID tokens'
  // sid (OpenID Connect Front-Channel Logout §3); empty when there is none
  // (the default).
  [[nodiscard]] virtual std::string GetSessionID() const { return {}; }

 protected:
  // Implementations are values; copying through the interface is not offered.
  AuthRequest() = default;
  AuthRequest(const AuthRequest&) = default;
  AuthRequest(AuthRequest&&) = default;
  AuthRequest& operator=(const AuthRequest&) = default;
  AuthRequest& operator=(AuthRequest&&) = default;
};

}  // namespace oidc::op

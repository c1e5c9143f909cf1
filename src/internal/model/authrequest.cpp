#include "internal/model/authrequest.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "oidc/op/oauth_error.hpp"

namespace internal::model {
namespace {

// The scope list joined with single spaces and split again at every single
// space: the same list for anything the provider's parser produces, except
// that an empty list becomes {""}.
std::vector<std::string> RejoinScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  out.reserve(scopes.empty() ? 1 : scopes.size());
  std::string current;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out.push_back(std::exchange(current, {}));
    for (const char c : scopes[i]) {
      if (c == ' ') {
        out.push_back(std::exchange(current, {}));
      } else {
        current += c;
      }
    }
  }
  out.push_back(std::move(current));
  return out;
}

}  // namespace

errors::Status AuthRequest::FromOIDCAuthRequest(const oidc::op::ParsedAuthRequest& request,
                                                const uuid::UUID& backend_id) {
  auto id = uuid::NewRandom();
  if (!id) return errors::Fail(oidc::op::AbortRequest(id.error()));

  ID = *id;
  ClientID = request.client_id;
  Scopes = RejoinScopes(request.scope);
  RedirectURI = request.redirect_uri;
  State = request.state;
  Nonce = request.nonce;
  ResponseType = request.response_type;
  CreationDate = timestamp::Time::Now().UTC();
  CodeChallenge = request.code_challenge;
  CodeChallengeMethod = request.code_challenge_method;
  BackendID = backend_id;
  return errors::Ok();
}

timestamp::Time AuthRequest::GetAuthTime() const {
  if (!Login || Login->AuthTime == 0) return AuthTime;
  return timestamp::Time::FromUnix(Login->AuthTime);
}

}  // namespace internal::model

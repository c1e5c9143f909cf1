// Answers shared by the provider's routes: JSON bodies, OAuth error
// objects, the authorisation flow's shown and returned errors, and their log
// entries.

#include <string>
#include <utility>

#include <boost/json/parse.hpp>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "oidc/op/provider/crypto.hpp"
#include "oidc/op/provider/endpoints.hpp"
#include "oidc/op/provider/json_writer.hpp"

namespace oidc::op::detail {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The redirect URI must be one a browser can follow unchanged apart from the
// parameters added: no control characters and only well-formed escapes.
errors::Status CheckRedirectURI(std::string_view uri) {
  const auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("parse {}: {}", errors::Quote(uri), why));
  };
  if (uri.starts_with(':')) return fail("missing protocol scheme");
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c < 0x20 || c == 0x7F) return fail("invalid control character in URL");
    if (c == '%' && (i + 2 >= uri.size() || !IsHex(uri[i + 1]) || !IsHex(uri[i + 2]))) {
      return fail(fmt::format("invalid URL escape {}", errors::Quote(uri.substr(i, 3))));
    }
  }
  return errors::Ok();
}

bool UsesFragment(const ResponseTarget& t) {
  if (t.response_mode == "fragment") return true;
  if (t.response_mode == "query") return false;
  return t.response_type == "id_token" || t.response_type == "id_token token";
}

// The form_post answer (OAuth 2.0 Form Post Response Mode): a page that
// posts `params` to the redirect URI. Everything from the request is
// HTML-escaped; the only script is the one carrying this answer's nonce, and
// the policy lets the page load nothing else.
errors::Status WriteFormPost(http::ResponseWriter& w, std::string_view redirect_uri, const http::Values& params) {
  auto random = RandomBytes(16);
  if (!random) return errors::Fail(::oidc::op::AbortRequest(random.error()));
  const std::string nonce = Base64URLEncode(*random);
  std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signing in</title></head>\n"
      "<body><form method=\"post\" action=\"";
  body += http::HTMLEscape(redirect_uri);
  body += "\">\n";
  for (const auto& [key, value] : params) {
    body += "<input type=\"hidden\" name=\"";
    body += http::HTMLEscape(key);
    body += "\" value=\"";
    body += http::HTMLEscape(value);
    body += "\">\n";
  }
  body +=
      "<noscript><p>Scripts are off: press the button to go back to the application.</p>"
      "<button type=\"submit\">Continue</button></noscript>\n</form>\n<script nonce=\"";
  body += nonce;
  body += "\">document.forms[0].submit();</script>\n</body></html>\n";
  http::Header& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Pragma", "no-cache");
  h.Set("Content-Security-Policy",
        "default-src 'none'; script-src 'nonce-" + nonce + "'; base-uri 'none'; frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(body);
  return errors::Ok();
}

}  // namespace

bool KnownResponseMode(std::string_view mode) {
  return mode.empty() || mode == "query" || mode == "fragment" || mode == "form_post";
}

errors::Status WriteAuthResponse(const State& s, http::ResponseWriter& w, const http::Request& r,
                                 const ResponseTarget& target, const http::Values& params) {
  if (s.config.issue_tokens && target.response_mode == "form_post") {
    ERR_TRY(CheckRedirectURI(target.redirect_uri));
    return WriteFormPost(w, target.redirect_uri, params);
  }
  auto url = AuthResponseURL(target, params);
  if (!url) return errors::Fail(url.error());
  http::Redirect(w, r, std::move(*url), http::kStatusFound);
  return errors::Ok();
}

std::string ClaimJSON(const std::string& json) {
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  return ec ? JSONString(json) : json;
}

void WriteJSON(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  (void)w.Write(body);
}

std::string OAuthErrorJSON(const OAuthError& e) {
  JSONObject o;
  o.String("error", e.error);
  if (!e.error_description.empty()) o.String("error_description", e.error_description);
  if (!e.state.empty()) o.String("state", e.state);
  return o.Finish();
}

int LogLevel(const OAuthError& e) {
  if (e.error == kServerError) return structlog::kLevelError;
  if (e.error == "authorization_pending") return structlog::kLevelInfo;
  return structlog::kLevelWarn;
}

structlog::Attr OAuthErrorAttr(const OAuthError& e) {
  structlog::Group g;
  if (e.parent) g.push_back(structlog::String("parent", e.parent->Text()));
  if (!e.error_description.empty()) g.push_back(structlog::String("description", e.error_description));
  if (!e.error.empty()) g.push_back(structlog::String("type", e.error));
  if (!e.state.empty()) g.push_back(structlog::String("state", e.state));
  if (e.redirect_disabled) g.push_back(structlog::Bool("redirect_disabled", true));
  return structlog::GroupAttr("oidc_error", std::move(g));
}

structlog::Attr AuthRequestAttr(const ParsedAuthRequest& request) {
  // Tokens (id_token_hint, request) and PKCE values stay out of the log.
  return structlog::GroupAttr("auth_request", {
                                                  structlog::JSON("scopes", JSONStringArray(request.scope)),
                                                  structlog::String("response_type", request.response_type),
                                                  structlog::String("client_id", request.client_id),
                                                  structlog::String("redirect_uri", request.redirect_uri),
                                              });
}

void RequestError(const State& s, http::ResponseWriter& w, const OAuthError& e, bool log) {
  if (log) s.logger.Log(LogLevel(e), "request error", {OAuthErrorAttr(e)});
  const int status = e.error == kInvalidClient ? http::kStatusUnauthorized : http::kStatusBadRequest;
  WriteJSON(w, status, OAuthErrorJSON(e));
}

namespace {

bool CouldNotCheck(const errors::Error& err) {
  return errors::Is(err, ErrStorageUnavailable) || errors::Is(err, ErrStorageFailure);
}

}  // namespace

std::optional<OAuthError> StorageFailure(const errors::Error& err, std::string_view description) {
  if (!CouldNotCheck(err)) return std::nullopt;
  const std::string_view type = errors::Is(err, ErrStorageUnavailable) ? kTemporarilyUnavailable : kServerError;
  return NewOAuthError(type, std::string(description), err);
}

bool AnswerStorageFailure(const State& s, http::ResponseWriter& w, const OAuthError& e) {
  if (e.error != kServerError && e.error != kTemporarilyUnavailable) return false;
  if (!e.parent || !CouldNotCheck(*e.parent)) return false;
  OAuthError answer = e;
  // A server_error built before the cause was known (token creation) still
  // tells the client to come back when the storage could not be reached.
  if (errors::Is(*e.parent, ErrStorageUnavailable)) answer.error = std::string(kTemporarilyUnavailable);
  s.logger.Error("storage failure", {OAuthErrorAttr(answer)});
  int status = http::kStatusInternalServerError;
  if (answer.error == kTemporarilyUnavailable) {
    status = http::kStatusServiceUnavailable;
    w.Header().Set("Retry-After", kStorageRetryAfter);
  }
  WriteJSON(w, status, OAuthErrorJSON(answer));
  return true;
}

void AbortRequest(const State& s, http::ResponseWriter& w, const errors::Error& err) {
  s.logger.Error("request aborted", {structlog::String("error", err.Text())});
  w.Header().Set("Connection", "close");
  http::Error(w, http::StatusText(http::kStatusInternalServerError), http::kStatusInternalServerError);
}

errors::Result<std::string> AuthResponseURL(const ResponseTarget& target, const http::Values& params) {
  const std::string_view uri = target.redirect_uri;
  ERR_TRY(CheckRedirectURI(uri));
  const std::size_t hash = uri.find('#');
  const std::string_view before_fragment = uri.substr(0, hash);
  // Each URL is built in one buffer: a long state echoed back makes a long
  // URL, and every copy of it is held while the answer is made.
  if (UsesFragment(target)) {
    const std::string encoded = params.Encode();
    std::string out;
    out.reserve(before_fragment.size() + 1 + encoded.size());
    out += before_fragment;
    out.push_back('#');
    out += encoded;
    return out;
  }
  const std::size_t question = before_fragment.find('?');
  const std::string_view base = before_fragment.substr(0, question);
  http::Values query;
  if (question != std::string_view::npos) query = http::ParseQuery(before_fragment.substr(question + 1));
  for (const auto& [key, value] : params) query.Add(key, value);
  const std::string encoded = query.Encode();
  const std::string_view fragment = hash != std::string_view::npos ? uri.substr(hash) : std::string_view();
  std::string out;
  out.reserve(base.size() + 1 + encoded.size() + fragment.size());
  out += base;
  out.push_back('?');
  out += encoded;
  out += fragment;
  return out;
}

void AuthRequestError(const State& s, http::ResponseWriter& w, const http::Request& r, const ResponseTarget* target,
                      const ParsedAuthRequest* parsed, OAuthError e, std::string_view shown_body) {
  const int level = LogLevel(e);
  if (target == nullptr) {
    s.logger.Log(level, "auth request", {OAuthErrorAttr(e)});
    http::Error(w, shown_body.empty() ? std::string_view(e.error_description) : shown_body, http::kStatusBadRequest);
    return;
  }
  const auto attrs = [&] {
    std::vector<structlog::Attr> a{OAuthErrorAttr(e)};
    if (parsed != nullptr) a.push_back(AuthRequestAttr(*parsed));
    return a;
  };
  if (target->redirect_uri.empty() || e.redirect_disabled) {
    s.logger.Log(level, "auth request: not redirecting", attrs());
    http::Error(w, e.error_description, http::kStatusBadRequest);
    return;
  }
  e.state = target->state;
  http::Values params;
  params.Add("error", e.error);
  if (!e.error_description.empty()) params.Add("error_description", e.error_description);
  if (!e.state.empty()) params.Add("state", e.state);
  if (s.config.issue_tokens) params.Add("iss", s.issuer);
  auto written = WriteAuthResponse(s, w, r, *target, params);
  if (written) {
    s.logger.Log(level, "auth request", attrs());
    return;
  }
  if (errors::Is(written.error(), ErrAbortRequest)) return AbortRequest(s, w, written.error());
  auto a = attrs();
  a.push_back(structlog::String("error", written.error().Text()));
  s.logger.Error("auth response URL", std::move(a));
  http::Error(w, written.error().Text(), http::kStatusBadRequest);
}

}  // namespace oidc::op::detail

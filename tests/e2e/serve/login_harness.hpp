#pragma once

// The completed login end to end: the built `serve` with login.complete on,
// a fake backend that really signs its ID tokens (fakes::OIDCBackend), and a
// test that plays the browser with a cookie jar. Header-only.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/serve/serve_harness.hpp"
#include "fakes/oidc_backend.hpp"
#include "http/url.hpp"

namespace serve_e2e {

// The query of a URL (after '?', before '#'), decoded.
inline http::Values QueryOf(const std::string& url) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return {};
  std::string query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  return http::ParseQuery(query);
}

// base64url without padding.
inline std::string B64URL(const unsigned char* data, std::size_t size) {
  std::string out((size + 2) / 3 * 4, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

inline std::string S256(const std::string& verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return B64URL(digest.data(), digest.size());
}

// Cookies by name, as a browser keeps them for one site.
class CookieJar {
 public:
  // Takes every Set-Cookie of `r` (a Max-Age=0 one removes the cookie).
  void Take(const RawResponse& r) {
    for (const std::string& line : r.header.Values("Set-Cookie")) {
      const std::string pair = line.substr(0, line.find(';'));
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      if (line.find("Max-Age=0") != std::string::npos) {
        jar_.erase(pair.substr(0, eq));
      } else {
        jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    }
  }
  // "Cookie: a=1; b=2", or nothing when the jar is empty.
  [[nodiscard]] std::vector<std::string> Header() const {
    if (jar_.empty()) return {};
    std::string line = "Cookie: ";
    for (const auto& [name, value] : jar_) {
      if (line.size() > 8) line += "; ";
      line += name + "=" + value;
    }
    return {line};
  }
  [[nodiscard]] std::size_t size() const { return jar_.size(); }
  void Clear() { jar_.clear(); }

 private:
  std::map<std::string, std::string> jar_;
};

class LoginTest : public ServeTest {
 public:
  static constexpr char kVerifier[] = "client-verifier-0123456789-0123456789-0123456789";

  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    // The issuer is this server's own address, so that the backend's
    // redirect URI (issuer + "/callback") leads back to it.
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    issuer_ = "http://127.0.0.1:" + std::to_string(port_);
    env_["SERVER_PORT"] = std::to_string(port_);
    env_["HEARTHBRAIDGATE_ISSUER"] = issuer_;
    env_["HEARTHBRAIDGATE_LOGIN_COMPLETE"] = "true";
    fakes::OIDCBackendOptions options;
    options.client_id = kBackendClientID;
    options.client_secret = "backend-secret";
    options.redirect_uri = issuer_ + "/callback";
    backend_ = std::make_unique<fakes::OIDCBackend>(options);
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, backend_->Issuer(), kBackendClientID));
    ASSERT_NO_FATAL_FAILURE(AddApp(kClientID, kRedirect));
  }

  // Starts serve on the port the issuer names.
  void Start() {
    serve_pid_ = Spawn({"serve"}, "serve");
    ASSERT_GT(serve_pid_, 0);
    ASSERT_TRUE(WaitUntil([&] { return Accepting(port_); }, kStartDeadline, /*fail_on_exit=*/true))
        << "serve did not start listening on port " << port_;
  }

  // The path and query of one of our URLs.
  [[nodiscard]] std::string Target(const std::string& url) const {
    EXPECT_TRUE(url.starts_with(issuer_)) << url;
    return url.starts_with(issuer_) ? url.substr(issuer_.size()) : url;
  }

  // /authorize with PKCE from the client; the 302 to the backend.
  std::optional<RawResponse> Authorize(const std::string& extra = "") {
    auto r = Get("/authorize?" + AuthorizeQuery("client-state") +
                     "&nonce=client-nonce&code_challenge=" + S256(kVerifier) + "&code_challenge_method=S256" + extra,
                 browser_.Header());
    if (r) browser_.Take(*r);
    return r;
  }

  // What the browser does with the backend's answer: the /callback URL.
  std::optional<std::string> AtBackend(const RawResponse& authorize) {
    EXPECT_EQ(authorize.code, 302) << authorize.raw;
    return backend_->LoginRedirect(authorize.header.Get("Location"));
  }

  std::optional<RawResponse> Callback(const std::string& url, const std::vector<std::string>& cookies) {
    auto r = Get(Target(url), cookies);
    if (r) browser_.Take(*r);
    return r;
  }

  // authorize -> backend -> /callback; the answer of /callback.
  std::optional<RawResponse> SignIn() {
    auto authorize = Authorize();
    if (!authorize) return std::nullopt;
    auto back = AtBackend(*authorize);
    if (!back) return std::nullopt;
    return Callback(*back, browser_.Header());
  }

  // The one row of a one-row query's first column.
  std::string One(const std::string& sql) {
    Database db(db_file_);
    auto rows = db.Query(sql);
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
  }

  // The first entry of serve's log whose line holds `needle` (empty text
  // when none): its line, and whether a stack trace follows it (an error's
  // frames are lines of their own that do not start with the entry's year).
  struct LogEntry {
    std::string line;
    bool with_stack = false;
  };
  LogEntry LogEntryWith(const std::string& needle) const {
    const std::string out = ServeOut();
    const std::size_t at = out.find(needle);
    if (at == std::string::npos) return {};
    const std::size_t begin = out.rfind('\n', at);
    const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
    const std::size_t end = out.find('\n', at);
    LogEntry entry{out.substr(start, end == std::string::npos ? std::string::npos : end - start)};
    const std::string_view next = end == std::string::npos ? std::string_view() : std::string_view(out).substr(end + 1);
    entry.with_stack = !next.empty() && next.substr(0, 2) != entry.line.substr(0, 2);
    return entry;
  }

  std::string issuer_;
  std::unique_ptr<fakes::OIDCBackend> backend_;
  CookieJar browser_;
};

}  // namespace serve_e2e

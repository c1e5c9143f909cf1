// Behind a reverse proxy (server.trusted_proxies): the access log names the
// client the proxy forwards instead of an error and "unknown", a peer that is
// not trusted is logged as it always was, and the login cookie follows the
// scheme the proxy saw.

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/serve/login_harness.hpp"
#include "e2e/serve/serve_harness.hpp"

namespace serve_e2e {
namespace {

constexpr char kAddressError[] = "Failed to read remote IP: ";

// The access line of `target` with `client` in it.
bool HasAccessLine(const std::string& out, const std::string& client, const std::string& target) {
  const std::string escaped = std::regex_replace(client + " - [", std::regex(R"([.\[\]])"), R"(\$&)");
  return std::regex_search(out, std::regex(escaped + R"([^\]]+\] "GET )" + target + R"( HTTP/1\.1" 200 16)"));
}

class ProxiesTest : public ServeTest {
 protected:
  // Starts serve on a Unix socket in the working directory, with `config`
  // as its configuration file.
  void StartOnSocket(const std::string& config) {
    sock_ = work_ / "hbg.sock";
    { std::ofstream(work_ / "config.json") << config; }
    env_["SERVER_MODE"] = "unix";
    env_["SERVER_SOCK"] = sock_.string();
    serve_pid_ = Spawn({"serve", "--config", "config.json"}, "serve");
    ASSERT_GT(serve_pid_, 0);
    ASSERT_TRUE(WaitUntil([&] { return RawConn::Unix(sock_.string()).ok(); }, kStartDeadline, true));
  }

  // /healthz over the socket, as nginx would send it on.
  void HealthOverSocket(const std::string& tag, const std::vector<std::string>& extra) {
    RawConn c = RawConn::Unix(sock_.string());
    ASSERT_TRUE(c.Send(Request("GET", "/healthz?" + tag, extra)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    ASSERT_TRUE(WaitForOutput("\"GET /healthz?" + tag + " HTTP/1.1\" 200 16"));
  }

  fs::path sock_;
};

TEST_F(ProxiesTest, ATrustedUnixSocketPeerIsLoggedAsTheForwardedClient) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  ASSERT_NO_FATAL_FAILURE(StartOnSocket(R"({"server": {"trusted_proxies": ["unix"]}})"));
  ASSERT_NO_FATAL_FAILURE(HealthOverSocket(
      "a", {"X-Forwarded-For: 198.51.100.1, 203.0.113.7", "X-Forwarded-For: 2001:db8::7", "X-Forwarded-Proto: https"}));
  ASSERT_NO_FATAL_FAILURE(HealthOverSocket("b", {"X-Forwarded-For: 203.0.113.9"}));
  ASSERT_NO_FATAL_FAILURE(HealthOverSocket("c", {}));
  ASSERT_NO_FATAL_FAILURE(HealthOverSocket("d", {"Forwarded: for=\"[2001:db8::9]:4711\";proto=https"}));
  const std::string out = ServeOut();
  EXPECT_TRUE(HasAccessLine(out, "2001:db8::7", R"(/healthz\?a)")) << out;
  EXPECT_TRUE(HasAccessLine(out, "203.0.113.9", R"(/healthz\?b)")) << out;
  EXPECT_TRUE(HasAccessLine(out, "unknown", R"(/healthz\?c)")) << "nothing forwarded: " << out;
  EXPECT_TRUE(HasAccessLine(out, "2001:db8::9", R"(/healthz\?d)")) << out;
  EXPECT_EQ(out.find(kAddressError), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST_F(ProxiesTest, WithoutTheSettingTheSocketPeerIsUnknownAfterAnErrorWhatItForwards) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  // Trusting only a TCP range does not make the socket's peer trusted.
  ASSERT_NO_FATAL_FAILURE(StartOnSocket(R"({"server": {"trusted_proxies": ["10.0.0.0/8"]}})"));
  ASSERT_NO_FATAL_FAILURE(HealthOverSocket("a", {"X-Forwarded-For: 203.0.113.7"}));
  const std::string out = ServeOut();
  EXPECT_TRUE(HasAccessLine(out, "unknown", R"(/healthz\?a)")) << out;
  EXPECT_NE(out.find(std::string(kAddressError) + "missing port in address"), std::string::npos) << out;
  EXPECT_EQ(out.find("203.0.113.7"), std::string::npos) << "an untrusted peer's forwarding is ignored: " << out;
}

TEST_F(ProxiesTest, ATrustedTcpPeerIsLoggedAsTheForwardedClientAndOthersAsThemselves) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  env_["SERVER_TRUSTED_PROXIES"] = "127.0.0.1, ::1";
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Left of the right-most untrusted entry is whatever the client made up.
  auto r = Get("/healthz?a", {"X-Forwarded-For: 10.9.9.9, 203.0.113.7, 127.0.0.1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  ASSERT_TRUE(WaitForOutput("\"GET /healthz?a HTTP/1.1\" 200 16"));
  EXPECT_TRUE(HasAccessLine(ServeOut(), "203.0.113.7", R"(/healthz\?a)")) << ServeOut();
  ASSERT_NO_FATAL_FAILURE(StopServe(SIGTERM));

  env_["SERVER_TRUSTED_PROXIES"] = "10.0.0.0/8";
  ASSERT_NO_FATAL_FAILURE(StartServe());
  r = Get("/healthz?b", {"X-Forwarded-For: 203.0.113.7"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitForOutput("\"GET /healthz?b HTTP/1.1\" 200 16"));
  EXPECT_TRUE(HasAccessLine(ServeOut(), "127.0.0.1", R"(/healthz\?b)")) << ServeOut();
}

TEST_F(ProxiesTest, AnEntryThatIsNoProxyStopsStartUpNamingIt) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  env_["SERVER_PORT"] = std::to_string(FreePort());
  { std::ofstream(work_ / "config.json") << R"({"server": {"trusted_proxies": ["unix", "10.0.0.0/33"]}})"; }
  Outcome run = Wait(Spawn({"serve", "--config", "config.json"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("server.trusted_proxies: invalid trusted proxy \"10.0.0.0/33\": want an IP address, a CIDR "
                         "range or \"unix\""),
            std::string::npos)
      << run.err;

  fs::remove(work_ / "config.json");  // read by default otherwise
  env_["HEARTHBRAIDGATE_SERVER_TRUSTED_PROXIES"] = "unix,nginx";
  run = Wait(Spawn({"serve"}, "serve"), "serve");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("invalid trusted proxy \"nginx\""), std::string::npos) << run.err;
}

// The flow cookie is Secure for a client that came over https to a trusted
// proxy, though the issuer is http; the same header from anyone else changes
// nothing.
class ProxiedLoginTest : public LoginTest {
 protected:
  std::string FlowCookie(const std::vector<std::string>& extra) {
    auto r = Get("/authorize?" + AuthorizeQuery("client-state") + "&nonce=n&code_challenge=" + S256(kVerifier) +
                     "&code_challenge_method=S256",
                 extra);
    if (!r) return "<no answer>";
    EXPECT_EQ(r->code, 302) << r->raw;
    return r->header.Get("Set-Cookie");
  }
};

TEST_F(ProxiedLoginTest, TheFlowCookieFollowsTheSchemeATrustedProxySaw) {
  env_["SERVER_TRUSTED_PROXIES"] = "127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string https = FlowCookie({"X-Forwarded-Proto: https", "X-Forwarded-For: 203.0.113.7"});
  EXPECT_NE(https.find("; Path=/callback; HttpOnly; SameSite=Lax; Secure; Max-Age=600"), std::string::npos) << https;
  const std::string forwarded = FlowCookie({"Forwarded: for=203.0.113.7;proto=https"});
  EXPECT_NE(forwarded.find("; SameSite=Lax; Secure; Max-Age=600"), std::string::npos) << forwarded;
  const std::string http = FlowCookie({"X-Forwarded-Proto: http"});
  EXPECT_EQ(http.find("Secure"), std::string::npos) << http;
  const std::string none = FlowCookie({});
  EXPECT_EQ(none.find("Secure"), std::string::npos) << none;
}

TEST_F(ProxiedLoginTest, AnUntrustedPeerCannotSetTheScheme) {
  env_["SERVER_TRUSTED_PROXIES"] = "10.0.0.0/8";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cookie = FlowCookie({"X-Forwarded-Proto: https"});
  EXPECT_TRUE(cookie.starts_with("hbg_login_")) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
}

}  // namespace
}  // namespace serve_e2e

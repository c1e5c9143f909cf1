// The demo of `make demo`, end to end in a real browser: scripts/demo starts
// the built hearthbraidgate and hearthbraidgate-demo, and a headless
// Chromium driven by tests/e2e/browser/demo.mjs (playwright-core) opens the
// URL the script prints, clicks "Sign in", signs in at the demo upstream and
// must end on "Signed in as demo@example.org". Then SIGINT to the script
// must stop both programs and remove its directory.
//
// Needs chromium and Node.js (20 or newer) on PATH and the npm packages of
// tests/e2e/browser (scripts/bootstrap installs all three). Without them the
// test is skipped with a loud message, except under CI=true, where it fails.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "e2e/support/process.hpp"
#include "http/testing.hpp"

namespace browser_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: the programs are sanitizer builds on a shared machine, and the
// browser starts from nothing.
constexpr auto kStartDeadline = seconds(120);
constexpr auto kBrowserDeadline = seconds(180);
constexpr auto kStopDeadline = seconds(60);
// playwright-core's own baseline (its package.json: "node": ">=20").
constexpr int kNodeMajor = 20;

fs::path BrowserDir() { return e2e::SourceDir() / "tests/e2e/browser"; }

// `name` in a directory of $PATH, as a shell finds it; empty when absent.
fs::path FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

e2e::Env BaseEnv(const fs::path& temp) {
  const char* path = std::getenv("PATH");
  e2e::Env env = {std::string("PATH=") + (path == nullptr ? "/usr/bin:/bin" : path), "HOME=" + temp.string(),
                  "TMPDIR=" + temp.string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Why the browser cannot run here, or nullopt when it can.
std::optional<std::string> WhyNoBrowser(const fs::path& chromium, const fs::path& node) {
  if (chromium.empty()) return "chromium is not on PATH (Debian package chromium; scripts/bootstrap installs it)";
  if (node.empty()) return "node is not on PATH";
  const e2e::Result version = e2e::Run(node, {"--version"}, {"PATH=/usr/bin:/bin"});
  const int major = version.status == 0 && version.out.starts_with("v") ? std::atoi(version.out.c_str() + 1) : 0;
  if (major < kNodeMajor) {
    return node.string() + " is " + (version.status == 0 ? version.out.substr(0, version.out.find('\n')) : "broken") +
           "; playwright-core needs Node.js " + std::to_string(kNodeMajor) + " or newer";
  }
  if (!fs::exists(BrowserDir() / "node_modules/playwright-core/package.json")) {
    return (BrowserDir() / "node_modules").string() + " is not installed (npm ci --prefix tests/e2e/browser)";
  }
  return std::nullopt;
}

// The value after `prefix` on the first line of `text` that starts with it.
std::optional<std::string> LineValue(const std::string& text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with(prefix) && end != std::string::npos) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(url.c_str() + colon + 1);
}

bool Accepting(int port) { return port > 0 && http::testing::RawConn::TCP(port).ok(); }

TEST(DemoBrowserTest, SignsInThroughTheDemoInAHeadlessChromium) {
  const char* bin_dir = std::getenv("HBG_BINARY_DIR");
  if (bin_dir == nullptr || !fs::exists(fs::path(bin_dir) / "hearthbraidgate") ||
      !fs::exists(fs::path(bin_dir) / "hearthbraidgate-demo")) {
    GTEST_SKIP() << "hearthbraidgate or hearthbraidgate-demo is not built in this configuration";
  }
  const fs::path chromium = FindInPath("chromium");
  const fs::path node = FindInPath("node");
  if (const auto why = WhyNoBrowser(chromium, node)) {
    if (UnderCI()) FAIL() << "the browser test cannot run under CI: " << *why;
    std::cerr << "\n*** SKIPPED: the headless-browser test of make demo did not run: " << *why << " ***\n\n";
    GTEST_SKIP() << *why;
  }

  e2e::TempDir temp("hbg-demo-browser-");
  ASSERT_FALSE(temp.path().empty());
  e2e::Process demo(e2e::SourceDir() / "scripts/demo", {"--bin-dir", bin_dir}, BaseEnv(temp.path()), "",
                    e2e::SourceDir());
  ASSERT_TRUE(demo.Started()) << demo.Wait().Describe();

  // The script prints the URL to open once everything listens.
  std::optional<std::string> url;
  const auto until = std::chrono::steady_clock::now() + kStartDeadline;
  while (!url && std::chrono::steady_clock::now() < until && demo.Running()) {
    url = LineValue(demo.Out(), "demo: open ");
    if (!url) std::this_thread::sleep_for(milliseconds(50));
  }
  if (!url) url = LineValue(demo.Out(), "demo: open ");
  ASSERT_TRUE(url) << "no URL from scripts/demo\n--- stdout ---\n" << demo.Out() << "--- stderr ---\n" << demo.Err();
  const std::string out = demo.Out();
  const auto issuer = LineValue(out, "demo: hearthbraidgate    ");
  const auto started = LineValue(out, "demo: starting in ");
  ASSERT_TRUE(issuer && started) << out;
  const std::string issuer_url = issuer->substr(0, issuer->find(' '));
  const fs::path workdir = *started;
  const std::string app = url->substr(0, url->size() - 1);  // without the final "/"
  EXPECT_TRUE(std::regex_match(*url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/)"))) << *url;
  EXPECT_TRUE(std::regex_match(issuer_url, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << issuer_url;
  EXPECT_EQ(workdir.parent_path(), temp.path());
  EXPECT_TRUE(fs::exists(workdir / "hearthbraidgate.db"));

  const e2e::Result browser = e2e::Run(node, {(BrowserDir() / "demo.mjs").string(), *url, issuer_url, chromium},
                                       BaseEnv(temp.path()), "", BrowserDir(), kBrowserDeadline);
  ASSERT_EQ(browser.status, 0) << browser.Describe() << "\n--- browser stdout ---\n"
                               << browser.out << "--- browser stderr ---\n"
                               << browser.err << "--- demo stdout ---\n"
                               << demo.Out() << "--- demo stderr ---\n"
                               << demo.Err();
  boost::system::error_code ec;
  const json::value result = json::parse(browser.out, ec);
  ASSERT_FALSE(ec) << browser.out;
  const json::object& r = result.as_object();
  EXPECT_EQ(r.at("heading"), "Signed in as demo@example.org");
  EXPECT_TRUE(std::string(r.at("url").as_string()).starts_with(app + "/callback?")) << r.at("url");

  // The browser's way, hop by hop: the application, our /authorize, the
  // upstream's sign-in page and its form, our /callback, the application's
  // callback.
  std::vector<std::string> hops;
  for (const json::value& n : r.at("navigations").as_array()) hops.emplace_back(n.as_string());
  const std::vector<std::string> want = {
      "GET " + *url,
      "GET " + app + "/login",
      "GET " + issuer_url + "/authorize?",
      "GET http://127.0.0.1:",  // the demo upstream's /auth
      "POST http://127.0.0.1:",
      "GET " + issuer_url + "/callback?",
      "GET " + app + "/callback?",
  };
  ASSERT_EQ(hops.size(), want.size()) << browser.out;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(hops[i].starts_with(want[i])) << i << ": " << hops[i];
  EXPECT_NE(hops[3].find("/auth?"), std::string::npos) << hops[3];
  EXPECT_TRUE(hops[4].ends_with("/auth")) << hops[4];

  const json::object& claims = r.at("claims").as_object();
  EXPECT_EQ(claims.at("iss"), json::value(issuer_url));
  EXPECT_EQ(claims.at("aud"), "demo-app");
  EXPECT_EQ(claims.at("email"), "demo@example.org");
  EXPECT_EQ(claims.at("backend"), "demo");
  EXPECT_TRUE(claims.contains("sub") && claims.contains("nonce") && claims.contains("exp")) << browser.out;

  // SIGINT, as Ctrl-C: both programs stop, the directory goes.
  const int app_port = PortOf(app);
  const int our_port = PortOf(issuer_url);
  EXPECT_TRUE(Accepting(app_port));
  EXPECT_TRUE(Accepting(our_port));
  ASSERT_TRUE(demo.Signal(SIGINT));
  const e2e::Result stopped = demo.Wait(kStopDeadline);
  EXPECT_EQ(stopped.status, 0) << stopped.Describe() << "\n" << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("demo: stopping"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("ended with status"), std::string::npos) << stopped.out;
  EXPECT_FALSE(fs::exists(workdir)) << workdir;
  EXPECT_FALSE(Accepting(app_port));
  EXPECT_FALSE(Accepting(our_port));
}

}  // namespace
}  // namespace browser_e2e

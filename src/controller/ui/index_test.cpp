/*
 * Runs the home page's controller and renderer against real template files in temporary
 * directories, with a fake provider standing downstream. The fixture writes a working template set
 * and captures the log, so a test sends a target and then checks the response, what reached the
 * provider and what was logged. Failure tests damage the templates or the writer and compare the
 * logged cause word for word. RenderIndex is also called directly for escaping and path handling,
 * and one test goes through a real server for what only the server adds.
 */
#include "controller/ui/index.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/helpers.hpp"
#include "helpers/testing.hpp"
#include "http/testing.hpp"
#include "logger/test_fakes.hpp"

namespace controller::ui {
namespace {

using helpers::testing::Messages;
using helpers::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The header uses the escaped form and the footer the unescaped one. The issuer has no HTML
// special characters, so both show the same text in the expected page.
constexpr std::string_view kHeader = "<!doctype html><title>{{issuer}}</title>\n";
constexpr std::string_view kFooter = "<footer>{{{issuer}}}</footer>\n";
constexpr std::string_view kIndex = "{{> header.html}}<p>Issuer: {{issuer}}</p>\n{{> footer.html}}";
constexpr char kIssuer[] = "https://sso.example.org";
// Written out by hand rather than built from the templates, so a rendering mistake cannot slip
// into the expectation as well.
constexpr std::string_view kPage =
    "<!doctype html><title>https://sso.example.org</title>\n<p>Issuer: https://sso.example.org</p>\n"
    "<footer>https://sso.example.org</footer>\n";

// Records the request-targets it is handed and answers 299.
class FakeProvider final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::lock_guard lock(mu_);
    targets_.push_back(r.request_uri);
    // The controller itself never answers 299, so this status shows that the response came from
    // downstream.
    w.WriteHeader(299);
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// The controller is built before SetUp writes the templates. That works because it reads them only
// when a request is served.
class IndexControllerTest : public logger::testing::CapturingLoggerTest {
 protected:
  void SetUp() override {
    // The base class sets up the log capture that the tests read through out_ and errors_.
    CapturingLoggerTest::SetUp();
    dir_.Write("templates/header.html", kHeader);
    dir_.Write("templates/footer.html", kFooter);
    dir_.Write("templates/index.html", kIndex);
  }

  // Fills in only the method and the raw target, which are what the controller looks at to choose
  // between page and provider.
  http::testing::ResponseRecorder Serve(std::string target, std::string method = "GET") {
    http::testing::ResponseRecorder w;
    http::Request r;
    r.method = std::move(method);
    r.request_uri = std::move(target);
    controller_.ServeHTTP(w, r);
    return w;
  }

  TempDir dir_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  // Declared last because its initializer uses dir_ and provider_, and members are initialized in
  // order of declaration.
  IndexController controller_{logger::L, provider_, dir_.str(), kIssuer};
};

TEST_F(IndexControllerTest, RootRendersTheTemplatesWithIssuer) {
  auto w = Serve("/");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kPage);
  EXPECT_FALSE(w.SentHeader().Has("Content-Type"));  // left to the server's sniffing
  EXPECT_THAT(provider_->Targets(), IsEmpty());
  EXPECT_THAT(Messages(*out_, "ERROR"), IsEmpty());
}

TEST_F(IndexControllerTest, EveryOtherTargetGoesDownstreamWithADebugLine) {
  // Near misses of "/": an empty query, a doubled slash and the absolute form all go downstream,
  // because the target is compared as raw text and not normalized.
  const std::string targets[] = {"/?", "/?lang=en", "/index.html", "/authorize", "//", "http://host/"};
  for (const std::string& t : targets) {
    auto w = Serve(t);
    EXPECT_EQ(w.Code(), 299) << t;
  }
  EXPECT_THAT(provider_->Targets(), ::testing::ElementsAreArray(targets));
  const auto debug = Messages(*out_, "DEBUG");
  // Stops the test on a wrong count, since the loop below uses the same index for the log lines
  // and the targets.
  ASSERT_EQ(debug.size(), std::size(targets));
  for (std::size_t i = 0; i < debug.size(); ++i) {
    EXPECT_THAT(debug[i], HasSubstr(errors::Quote(targets[i]))) << targets[i];
  }
}

TEST_F(IndexControllerTest, DebugLineRedactsSecretsAsTheAccessLineDoes) {
  // Every name plainly and with a percent-encoded letter, as a form parser
  // would still read it.
  struct Case {
    std::string_view name;
    std::string_view value;
  };
  // Every value is different, so a leaked one points to its own row. The escapes use both upper
  // and lower case hex digits: %5F and %5f are the same underscore.
  static constexpr Case kCases[] = {
      {"access_token", "at-7f3a"},   {"acc%65ss_token", "at-91c2"},   {"code", "code-55e1"},
      {"%63ode", "code-0b9d"},       {"client_secret", "cs-3d4e"},    {"client%5Fsecret", "cs-a8f0"},
      {"id_token_hint", "ith-6c1b"}, {"id_token%5fhint", "ith-e2a7"}, {"token", "tok-44b9"},
      {"t%6Fken", "tok-d03c"},       {"refresh_token", "rt-19fe"},    {"refresh%5Ftoken", "rt-c7a5"},
  };
  std::vector<std::string> targets;
  for (const Case& c : kCases) {
    // The secret sits between two harmless parameters, which shows that redaction stops at the
    // next "&" and leaves the neighbours readable.
    targets.push_back("/authorize?state=s1&" + std::string(c.name) + "=" + std::string(c.value) + "&scope=openid");
  }
  // Two secrets in one query, and a path that is spelled like a secret parameter but must stay as
  // it is.
  targets.push_back("/token?code=code-all&access_token=at-all&x=1");
  for (const std::string& t : targets) EXPECT_EQ(Serve(t).Code(), 299) << t;
  // The provider still gets the request as it came.
  EXPECT_THAT(provider_->Targets(), ::testing::ElementsAreArray(targets));

  // Both sinks are searched, so a secret written to the error output would be found too.
  const std::string log = out_->Text() + errors_->Text();
  for (const Case& c : kCases) EXPECT_THAT(log, Not(HasSubstr(c.value))) << c.name;
  EXPECT_THAT(log, Not(HasSubstr("code-all")));
  EXPECT_THAT(log, Not(HasSubstr("at-all")));
  const auto debug = Messages(*out_, "DEBUG");
  ASSERT_EQ(debug.size(), targets.size());
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // The name is logged as it was sent, not decoded: "%63ode=code-0b9d" appears as
    // "%63ode=REDACTED".
    const std::string shown = "/authorize?state=s1&" + std::string(kCases[i].name) + "=REDACTED&scope=openid";
    EXPECT_THAT(debug[i], HasSubstr(errors::Quote(shown))) << kCases[i].name;
  }
  EXPECT_THAT(debug.back(), HasSubstr(errors::Quote("/token?code=REDACTED&access_token=REDACTED&x=1")));
}

TEST_F(IndexControllerTest, AnyMethodOnRootRenders) {
  // The recorder keeps the body even for HEAD, since the controller writes the page for any
  // method. Dropping it is the server's work, checked in the last test.
  for (std::string method : {"HEAD", "POST", "DELETE"}) {
    auto w = Serve("/", method);
    EXPECT_EQ(w.Code(), 200) << method;
    EXPECT_EQ(w.Body(), kPage) << method;
  }
  EXPECT_THAT(provider_->Targets(), IsEmpty());
}

TEST_F(IndexControllerTest, TemplatesAreReadForEveryRequest) {
  EXPECT_EQ(Serve("/").Body(), kPage);
  // Changed between two requests to the same controller; a cached template would still show the
  // old footer.
  dir_.Write("templates/footer.html", "<footer>changed</footer>\n");
  EXPECT_THAT(Serve("/").Body(), HasSubstr("<footer>changed</footer>"));
}

TEST_F(IndexControllerTest, FailuresAnswer500WithEmptyBodyAndLogTheCause) {
  // Each row starts from a working template set, damages it with `breakit`, and gives in `want`
  // the logged cause without its common prefix.
  struct Case {
    std::string_view name;
    std::function<void(const TempDir&)> breakit;
    std::function<std::string(const std::string& templates)> want;  // given D/templates/
  };
  const Case cases[] = {
      {"template directory missing", [](const TempDir& d) { std::filesystem::remove_all(d.path() / "templates"); },
       [](const std::string& t) {
         return "failed to init template: open " + t + "header.html" + ": no such file or directory";
       }},
      {"footer missing: header is read first, footer second",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "templates/footer.html"); },
       [](const std::string& t) {
         return "failed to init template: open " + t + "footer.html" + ": no such file or directory";
       }},
      {"index is a directory",
       [](const TempDir& d) {
         // Opening a directory for reading succeeds and only the read fails, so this message says
         // "read" where the rows above say "open".
         std::filesystem::remove(d.path() / "templates/index.html");
         std::filesystem::create_directory(d.path() / "templates/index.html");
       },
       [](const std::string& t) { return "failed to init template: read " + t + "index.html" + ": is a directory"; }},
      {"header does not parse",
       [](const TempDir& d) { d.Write("templates/header.html", "<title>{{#issuer}}</title>"); },
       [](const std::string&) {
         // The 7 is the offset of the unclosed tag: "<title>" takes up positions 0 to 6.
         return std::string("failed to init template: template: header.html: Unclosed section \"issuer\" at 7");
       }},
      {"include of an unknown template",
       [](const TempDir& d) { d.Write("templates/index.html", "{{> header.html}}{{> nope.html}}"); },
       [](const std::string&) {
         // Errors during rendering name index.html, the page being rendered, even when the faulty
         // include is in another template.
         return std::string("failed to execute template: template: index.html: no such template \"nope.html\"");
       }},
      {"a template that includes itself",
       [](const TempDir& d) { d.Write("templates/header.html", "x{{> header.html}}"); },
       [](const std::string&) {
         // The page's include of the header counts as 1 and each inclusion of itself adds one, so
         // the 101st is refused. Without the bound, rendering would recurse until the stack ran
         // out.
         return std::string("failed to execute template: template: index.html: exceeded maximum template depth (100)");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("templates/header.html", kHeader);
    dir.Write("templates/footer.html", kFooter);
    dir.Write("templates/index.html", kIndex);
    c.breakit(dir);
    // A new sink for each row, so the exact match below sees only this row's error and none from
    // earlier ones.
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::Init(level_, logger::Options{sink, errors_, nullptr});
    IndexController controller(logger::L, provider_, dir.str(), kIssuer);
    http::testing::ResponseRecorder w;
    http::Request r;
    r.method = "GET";
    r.request_uri = "/";
    controller.ServeHTTP(w, r);

    EXPECT_EQ(w.Code(), 500) << c.name;
    EXPECT_EQ(w.Body(), "") << c.name;
    EXPECT_THAT(Messages(*sink, "ERROR"), ElementsAre("Error serving UI: " + c.want(dir.str() + "/templates/")))
        << c.name;
    // The outcome is also recorded in the request's context: status 500 with 0 bytes of body.
    const auto* info = helpers::Value<helpers::ResponseInfo>(r.Context(), helpers::kResponseInfoKey);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(*info, (helpers::ResponseInfo{500, 0})) << c.name;
  }
}

TEST(RenderIndexTest, IssuerIsTheConfiguredOneEscapedOnlyInDoubleBraces) {
  TempDir dir;
  // Both files must exist although the page does not include them, because all three templates are
  // read before rendering.
  dir.Write("templates/header.html", "");
  dir.Write("templates/footer.html", "");
  // The third form, with "&", is Mustache's other way of writing an unescaped value.
  dir.Write("templates/index.html", "[{{issuer}}] [{{{issuer}}}] [{{& issuer}}]");
  struct Case {
    std::string_view name;
    std::string issuer;
    std::string want;
  };
  const Case cases[] = {
      {"Default", "http://localhost:5000", "[http://localhost:5000] [http://localhost:5000] [http://localhost:5000]"},
      {"TrailingSlash", "https://sso.example.org/",
       "[https://sso.example.org/] [https://sso.example.org/] "
       "[https://sso.example.org/]"},
      {"Empty", "", "[] [] []"},
      {"HTMLSpecials", "https://a.example/<b>&\"'",
       "[https://a.example/&lt;b&gt;&amp;&quot;&apos;] "
       "[https://a.example/<b>&\"'] [https://a.example/<b>&\"']"},
      // Shown as text, never read as template tags.
      {"Braces", "https://a.example/{{issuer}}{{> header.html}}",
       "[https://a.example/{{issuer}}{{&gt; header.html}}] [https://a.example/{{issuer}}{{> header.html}}] "
       "[https://a.example/{{issuer}}{{> header.html}}]"},
  };
  for (const Case& c : cases) {
    auto page = RenderIndex(dir.str(), c.issuer);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(*page, c.want) << c.name;
  }
}

TEST(RenderIndexTest, TemplatePathsAreJoinedAndCleaned) {
  TempDir dir;
  // No templates are written here, so the path in the error shows how it was joined. The directory
  // "sub" does not exist either: "/./sub/../" is removed from the text before the file is opened.
  auto messy = RenderIndex(dir.str() + "/./sub/../", kIssuer);
  ASSERT_FALSE(messy);
  EXPECT_EQ(messy.error().Text(),
            "failed to init template: open " + dir.str() + "/templates/header.html: no such file or directory");

  // The empty base directory is the working directory (which has no templates).
  ASSERT_FALSE(std::filesystem::exists("templates"));
  // The empty part is skipped when joining, so the path stays relative; adding a slash for it
  // would look in the root directory.
  auto empty = RenderIndex("", kIssuer);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "failed to init template: open templates/header.html: no such file or directory");
}

TEST(RenderIndexTest, ShippedAssetsRender) {
  const char* source = std::getenv("HBG_SOURCE_DIR");
  // Skipped rather than failed when the source tree's location is not given.
  if (source == nullptr) GTEST_SKIP() << "HBG_SOURCE_DIR not set";
  auto page = RenderIndex(source, "http://127.0.0.1:5999");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_THAT(*page, HasSubstr("<code>http://127.0.0.1:5999</code>"));
  EXPECT_THAT(*page, Not(HasSubstr("toto")));
  EXPECT_THAT(*page, HasSubstr("<!doctype html>"));
  // Any braces left over would mean a tag that was not rendered.
  EXPECT_THAT(*page, Not(HasSubstr("{{")));
}

// A writer that takes nothing.
class BrokenWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { codes.push_back(code); }
  // Reports no bytes taken together with an error, and unlike a real writer does not imply a 200,
  // so `codes` holds only explicit calls.
  http::WriteResult Write(std::string_view) override { return {0, errors::New("broken pipe")}; }
  http::Header header_;
  std::vector<int> codes;
};

TEST_F(IndexControllerTest, WriteFailureIsLoggedWithSemicolonAndRecords500) {
  BrokenWriter w;
  http::Request r;
  r.method = "GET";
  r.request_uri = "/";
  controller_.ServeHTTP(w, r);
  // Two errors are expected in this order: the page's write fails first, then the attempt to
  // answer 500 fails on the same writer.
  EXPECT_THAT(Messages(*out_, "ERROR"), ElementsAre("Error serving UI: failed to write response; broken pipe",
                                                    "Failed to write content to response: \"broken pipe\""));
  EXPECT_THAT(w.codes, ElementsAre(500));
  const auto* info = helpers::Value<helpers::ResponseInfo>(r.Context(), helpers::kResponseInfoKey);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info, (helpers::ResponseInfo{500, 0}));
}

// Through a real server: the content type is sniffed and HEAD gets no body.
TEST_F(IndexControllerTest, OverHTTPTheTypeIsSniffedAndHeadHasNoBody) {
  http::testing::TestServer server(std::make_shared<IndexController>(logger::L, provider_, dir_.str(), kIssuer));
  auto conn = server.Connect();
  ASSERT_TRUE(conn.ok());
  // Both requests go out at once on one connection, so the responses must come back in order, and
  // the first body must end exactly where the second response begins.
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = conn.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->code, 200);
  EXPECT_EQ(get->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get->body, kPage);
  // The flag tells the reader that no body follows, whatever length the headers announce.
  auto head = conn.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(conn.ReadN(0), "");
}

}  // namespace
}  // namespace controller::ui

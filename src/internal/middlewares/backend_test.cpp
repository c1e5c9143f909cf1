/*
 * Runs requests through the backend-selection middleware and checks whether the wrapped handler
 * was reached and what it was given. The fixture's wrapped handler copies what it sees into seen_
 * and answers 299, a status the middleware never sends itself, so 299 proves that the request was
 * passed on. Refusals come in two forms with one helper each: a 400 with a text when no connector
 * is named, and a 400 without a body when the form cannot be read. Loops over several cases reset
 * seen_ and w_ before each request, because both belong to the fixture.
 */
#include "internal/middlewares/backend.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/form.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"
#include "internal/storage/context_keys.hpp"
#include "internal/storage/held_lookups.hpp"

namespace internal::middlewares {
namespace {

// Spelled out here as well, so a change of the text sent to clients makes these tests fail.
constexpr std::string_view kNoBackend = "no backend id provided";

// What the wrapped handler saw of the one request it was given.
struct Seen {
  // Stays false when the middleware answers the request itself.
  bool called = false;
  // Kept to compare addresses: equality with the caller's request shows that no copy was handed
  // on.
  const http::Request* request = nullptr;
  std::string request_uri;
  std::string method;
  std::string body;
  std::optional<std::string> backend;  // the "backendName" value, if any
};

class BackendMiddlewareTest : public ::testing::Test {
 protected:
  // The lambda keeps a pointer to the fixture, so the handler must not be used after the test
  // object is gone.
  BackendMiddlewareTest()
      : handler_(WithBackendFromRequestMiddleware(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
          seen_.called = true;
          seen_.request = &r;
          seen_.request_uri = r.request_uri;
          seen_.method = r.method;
          seen_.body = r.body;
          if (const auto* v = r.Context().Value<std::string>(storage::kBackendNameKey)) seen_.backend = *v;
          w.WriteHeader(299);
        }))) {}

  // Builds a request whose parsed URL agrees with its raw target. A target that does not parse
  // fails the test but still returns a request, with an empty URL. Without a content type no such
  // header is set at all.
  static http::Request Make(std::string method, std::string target, std::string body = "",
                            std::string content_type = "") {
    http::Request r;
    r.method = std::move(method);
    r.request_uri = std::move(target);
    auto url = http::ParseRequestURI(r.request_uri);
    EXPECT_TRUE(url) << r.request_uri;
    if (url) r.url = *url;
    r.body = std::move(body);
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    return r;
  }

  void Serve(http::Request& r) { handler_->ServeHTTP(w_, r); }

  // The refusal of a request whose form was read but gave no connector: the wrapped handler is not
  // reached, and the body is the exact text with no line break after it, 22 bytes.
  void ExpectNoBackendAnswer() {
    EXPECT_FALSE(seen_.called);
    EXPECT_EQ(w_.Code(), 400);
    EXPECT_EQ(w_.Body(), kNoBackend);
    EXPECT_EQ(w_.Body().size(), 22u);
    EXPECT_EQ(w_.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }

  // The refusal of a request whose form could not be read. The empty body is what tells it from
  // the refusal for a missing connector, as both answer 400.
  void ExpectEmptyBadRequest() {
    EXPECT_FALSE(seen_.called);
    EXPECT_EQ(w_.Code(), 400);
    EXPECT_EQ(w_.Body(), "");
  }

  Seen seen_;
  http::HandlerPtr handler_;
  http::testing::ResponseRecorder w_;
};

// The interception test looks at the first ten bytes of the raw target only.
struct PrefixCase {
  const char* target;
  bool intercepted;
};

constexpr PrefixCase kPrefixCases[] = {
    {"/authorize", true},  {"/authorize?x", true},        {"/authorize/callback", true}, {"/authorizeX", true},
    {"/authoriz", false},  {"http://h/authorize", false}, {"/static/x", false},          {"/", false},
    {"/Authorize", false}, {"/oauth/token", false},
};

TEST_F(BackendMiddlewareTest, InterceptsOnlyTargetsBeginningWithAuthorize) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.target);
    seen_ = {};
    w_ = {};
    http::Request r = Make("GET", c.target);
    Serve(r);
    // No target in the table names a connector, so interception shows itself as the refusal.
    if (c.intercepted) {
      ExpectNoBackendAnswer();
    } else {
      ASSERT_TRUE(seen_.called);
      EXPECT_EQ(seen_.request, &r);  // passed through, not copied
      EXPECT_EQ(seen_.request_uri, c.target);
      EXPECT_FALSE(seen_.backend.has_value());
      EXPECT_EQ(w_.Code(), 299);
    }
  }
}

// The same query on a target beginning with "/authorize" would be answered 400; here the form is
// never parsed.
TEST_F(BackendMiddlewareTest, UninterceptedTargetWithMalformedQueryPassesUnparsed) {
  http::Request r = Make("GET", "/oauth/token?a=%zz");
  Serve(r);
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(w_.Code(), 299);
}

TEST_F(BackendMiddlewareTest, ConnectorIdFromQueryGoesIntoTheRequestsOwnContext) {
  http::Request r = Make("GET", "/authorize?client_id=web&connector_id=corp%20idp&scope=openid");
  Serve(r);
  ASSERT_TRUE(seen_.called);
  // The value arrives decoded: "%20" in the query has become a space.
  EXPECT_EQ(seen_.backend, "corp idp");
  // The request itself is handed on (its body is not copied), with the
  // backend's name and the held lookups in its context.
  EXPECT_EQ(seen_.request, &r);
  EXPECT_EQ(seen_.request_uri, r.request_uri);
  EXPECT_EQ(seen_.method, "GET");
  EXPECT_EQ(w_.Code(), 299);
  // Read from the caller's own request after serving, which works because the middleware sets the
  // new context on that object.
  ASSERT_NE(r.Context().Value<std::string>(storage::kBackendNameKey), nullptr);
  EXPECT_EQ(*r.Context().Value<std::string>(storage::kBackendNameKey), "corp idp");
  EXPECT_NE(storage::HeldIn(r.Context()), nullptr);
}

// The handler after the middleware reads the form the middleware parsed,
// not a second parse of it: a change made to the body in place (same
// length, same storage) is not seen until the form is reset.
TEST_F(BackendMiddlewareTest, TheFormIsParsedOnce) {
  std::string first;
  std::string after_reset;
  auto handler = WithBackendFromRequestMiddleware(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    r.body[11] = 'X';  // "client_id=web" -> "client_id=wXb"
    // Gets the parse the middleware left on the request. Had the middleware not parsed, this would
    // be the first parse, and it would read the changed body as "wXb".
    auto form = http::Form(r);
    ASSERT_TRUE(form);
    first = (*form)->Get("client_id");
    // Drops the kept parse, so the next one reads the body as it is now.
    r.ResetForm();
    auto again = http::ParseForm(r);
    ASSERT_TRUE(again);
    after_reset = again->Get("client_id");
    w.WriteHeader(299);
  }));
  http::Request r = Make("POST", "/authorize", "client_id=web&connector_id=corp&pad=" + std::string(1 << 20, 'x'),
                         "application/x-www-form-urlencoded");
  handler->ServeHTTP(w_, r);
  EXPECT_EQ(w_.Code(), 299);
  EXPECT_EQ(first, "web");
  EXPECT_EQ(after_reset, "wXb");
}

// "/authorize/callback" shares the ten-byte prefix, so the same rule applies to it; its other
// parameter, "id", plays no part in the decision.
TEST_F(BackendMiddlewareTest, CallbackRouteNeedsAConnectorToo) {
  http::Request r = Make("GET", "/authorize/callback?id=1&connector_id=b");
  Serve(r);
  ASSERT_TRUE(seen_.called);
  EXPECT_EQ(seen_.backend, "b");
}

// The charset parameter after the media type must not keep the body from being read as a form.
TEST_F(BackendMiddlewareTest, FormBodyOfPostPutAndPatchIsRead) {
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    seen_ = {};
    w_ = {};
    http::Request r = Make(method, "/authorize", "client_id=web&connector_id=corp",
                           "application/x-www-form-urlencoded; charset=utf-8");
    Serve(r);
    ASSERT_TRUE(seen_.called);
    EXPECT_EQ(seen_.backend, "corp");
    EXPECT_EQ(seen_.method, method);
    EXPECT_EQ(seen_.body, "client_id=web&connector_id=corp");  // still there for the provider
  }
}

// Values from the body are put before those of the query under the same key, and Get returns the
// first.
TEST_F(BackendMiddlewareTest, BodyValueComesBeforeQueryValue) {
  http::Request r =
      Make("POST", "/authorize?connector_id=from-query", "connector_id=from-body", "application/x-www-form-urlencoded");
  Serve(r);
  ASSERT_TRUE(seen_.called);
  EXPECT_EQ(seen_.backend, "from-body");
}

TEST_F(BackendMiddlewareTest, BodyIsNotReadForOtherMethodsOrContentTypes) {
  struct Case {
    const char* method;
    const char* content_type;
  };
  // The connector is named in the body alone, so a body that is not read as a form leads to the
  // refusal for a missing connector and not to a parse error. The last case sends no content type
  // header.
  for (const Case c :
       {Case{"GET", "application/x-www-form-urlencoded"}, Case{"DELETE", "application/x-www-form-urlencoded"},
        Case{"POST", "application/json"}, Case{"POST", ""}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.content_type);
    seen_ = {};
    w_ = {};
    http::Request r = Make(c.method, "/authorize", "connector_id=corp", c.content_type);
    Serve(r);
    ExpectNoBackendAnswer();
  }
}

TEST_F(BackendMiddlewareTest, MissingOrEmptyConnectorIdIsRefused) {
  // Only the first value counts: in "connector_id=&connector_id=second" it is empty, and the
  // second is not tried. Keys are compared with case, so "Connector_id" is a different key.
  for (const char* target :
       {"/authorize", "/authorize?client_id=web", "/authorize?connector_id=", "/authorize?connector_id",
        "/authorize?connector_id=&connector_id=second", "/authorize?Connector_id=x"}) {
    SCOPED_TRACE(target);
    seen_ = {};
    w_ = {};
    http::Request r = Make("GET", target);
    Serve(r);
    ExpectNoBackendAnswer();
  }
}

// A handler coroutine behind the interceptor: the same refusals, the same
// context, and MaySuspend as the wrapped handler answers.
TEST(BackendMiddlewareAsync, ForwardsTheCoroutineAfterIntercepting) {
  std::optional<std::string> backend;
  auto inner = std::make_shared<http::testing::SuspendingHandler>([&](http::ResponseWriter& w, http::Request& r) {
    if (const auto* v = r.Context().Value<std::string>(storage::kBackendNameKey)) backend = *v;
    w.WriteHeader(299);
  });
  const auto handler = WithBackendFromRequestMiddleware(inner);
  // Has no target at all: MaySuspend does not look at it and passes the question to the wrapped
  // handler.
  http::Request plain;
  EXPECT_FALSE(WithBackendFromRequestMiddleware(http::MakeHandler([](auto&, auto&) {}))->MaySuspend(plain));
  EXPECT_TRUE(handler->MaySuspend(plain));

  struct Case {
    const char* target;
    int code;
    std::optional<std::string> backend;
  };
  // The three cases are an accepted request, a refused one and one that is not intercepted. The
  // last reaches the inner handler without a backend in its context.
  for (const Case& c : {Case{"/authorize?connector_id=b1", 299, "b1"}, Case{"/authorize", 400, std::nullopt},
                        Case{"/callback", 299, std::nullopt}}) {
    SCOPED_TRACE(c.target);
    backend.reset();
    http::Request r;
    r.method = "GET";
    r.request_uri = c.target;
    r.url = http::ParseRequestURI(r.request_uri).value();
    http::testing::ResponseRecorder w;
    http::testing::TaskRunner run(handler->ServeHTTPAsync(w, r));
    run.Start();
    // After a refusal the inner coroutine was never started, so there is nothing to resume and the
    // task has already finished.
    inner->ResumeAll();
    ASSERT_TRUE(run.Finished());
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(backend, c.backend);
  }
}

// The body's empty value is first in the list, so "q" from the query is not used as a fallback.
TEST_F(BackendMiddlewareTest, EmptyBodyValueIsTakenBeforeTheQueryOne) {
  http::Request r = Make("POST", "/authorize?connector_id=q", "connector_id=", "application/x-www-form-urlencoded");
  Serve(r);
  ExpectNoBackendAnswer();
}

TEST_F(BackendMiddlewareTest, UnparsableFormAnswers400WithEmptyBody) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // Covers an escape with non-hex digits, an escape cut short, a semicolon in the query, and the
  // same kinds of bad escape in a body. One bad pair refuses the whole form, even when a valid
  // connector_id stands beside it.
  const Case cases[] = {
      {"GET", "/authorize?connector_id=a&x=%zz", ""}, {"GET", "/authorize?connector_id=a%2", ""},
      {"GET", "/authorize?connector_id=a;b", ""},     {"POST", "/authorize?connector_id=a", "x=%G1"},
      {"POST", "/authorize", "connector_id=a&x=%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    seen_ = {};
    w_ = {};
    http::Request r = Make(c.method, c.target, c.body, "application/x-www-form-urlencoded");
    Serve(r);
    ExpectEmptyBadRequest();
  }
}

TEST_F(BackendMiddlewareTest, FormBodyOverTenMebibytesIsRefused) {
  std::string body = "connector_id=corp&pad=";
  // One byte past the limit. The padding extends the last value, so the form is otherwise valid
  // and only its size can cause the refusal.
  body.resize(http::kMaxFormBodyBytes + 1, 'a');
  http::Request r = Make("POST", "/authorize", std::move(body), "application/x-www-form-urlencoded");
  Serve(r);
  ExpectEmptyBadRequest();
}

TEST_F(BackendMiddlewareTest, FormBodyOfExactlyTenMebibytesIsRead) {
  std::string body = "connector_id=corp&pad=";
  // The limit itself is still accepted; together with the test above this pins the boundary to the
  // byte.
  body.resize(http::kMaxFormBodyBytes, 'a');
  http::Request r = Make("POST", "/authorize", std::move(body), "application/x-www-form-urlencoded");
  Serve(r);
  ASSERT_TRUE(seen_.called);
  EXPECT_EQ(seen_.backend, "corp");
}

}  // namespace
}  // namespace internal::middlewares

#pragma once

// Outbound HTTP GET and POST requests, blocking or asynchronous.
//
// HttpFetcher is the interface callers depend on (tests substitute fakes);
// CurlHttpFetcher is the libcurl implementation. A request has a total
// time-out, a cap on the body it will hold in memory, and is abandoned as soon
// as the caller's context is done. A GET follows redirects (at most 10, http
// and https only); a POST never does: its answer is whatever the server sent,
// a 3xx included. Proxies configured in the environment (http_proxy,
// https_proxy, no_proxy, ...) are used the way libcurl honours them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"

namespace httpclient {

namespace internal {
enum class Method;
}  // namespace internal

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;  // 1 MiB

// In the cause chain of every error that happened after the final response's
// status line and headers had arrived, that is while the body was being read
// (the body cap, a connection lost or a time-out mid-body). Test with
// errors::Is(err, ErrReadBody); the error's own text is the reason.
inline constexpr errors::Sentinel ErrReadBody{"error reading response body"};

// In the cause chain of the error of every request a CurlHttpFetcher ends
// because it is being destroyed (`Get "<url>": http client closed`).
inline constexpr errors::Sentinel ErrClosed{"http client closed"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Total time for the whole exchange (connect, redirects, body); zero or
  // negative means no limit besides the context.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The largest body accepted; a longer one fails the request.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Extra request headers, sent in this order.
  Headers headers;
};

struct Response {
  int status_code = 0;
  // The code, a blank and the reason phrase, e.g. "404 Not Found": the
  // server's phrase when its status line has one, else the standard phrase
  // (just the code when there is none).
  std::string status;
  // The final response's header fields as received, in order.
  Headers headers;
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status code, or "" when unknown.
[[nodiscard]] std::string_view StatusText(int status_code);

// Receives the result of an asynchronous request. It must not throw (an
// exception escaping it ends the process).
using Callback = std::move_only_function<void(errors::Result<Response>)>;

class HttpFetcher {
 public:
  using Callback = httpclient::Callback;

  virtual ~HttpFetcher() = default;

  // GET `url`. Errors:
  //  - the context's error (context::ErrCanceled / ErrDeadlineExceeded stays
  //    reachable through errors::Is) when `ctx` is done before the answer is
  //    complete, with the text `Get "<url>": <context error>`;
  //  - transport failures (bad URL, name resolution, connection refused,
  //    time-out, TLS) as `Get "<url>": <reason>`;
  //  - body failures carry ErrReadBody; a body over the cap reads
  //    "response body exceeds <max_body_bytes> bytes".
  // Any status code is a successful result. Implementations are thread-safe.
  [[nodiscard]] virtual errors::Result<Response> Get(const context::Context& ctx, std::string url,
                                                     const Options& options) = 0;

  // POST `body` to `url`; the caller names its media type with a
  // Content-Type header in `options.headers` (for a form:
  // "application/x-www-form-urlencoded"). Redirects are not followed. Errors
  // as Get's, with `Post "<url>": ` in front. The default implementation
  // fails every call with `Post "<url>": POST is not supported by this
  // fetcher`, so fetchers that only ever serve GETs need not implement it.
  [[nodiscard]] virtual errors::Result<Response> Post(const context::Context& ctx, std::string url, std::string body,
                                                      const Options& options);

  // Starts a GET and returns; `done` receives exactly what Get would have
  // returned, exactly once, either inline before GetAsync returns or later
  // on a thread of the implementation's choosing (CurlHttpFetcher: its
  // event-loop thread). The default implementation calls Get inline, so a
  // fetcher that only implements the blocking calls still serves both.
  virtual void GetAsync(const context::Context& ctx, std::string url, Options options, Callback done);
  // As GetAsync, for a POST (default: Post inline).
  virtual void PostAsync(const context::Context& ctx, std::string url, std::string body, Options options,
                         Callback done);
};

// libcurl-backed fetcher on libcurl's multi interface, driven by one Boost.Asio
// event loop on a thread of its own: every transfer in flight, however many,
// waits on that one thread, and none holds the caller's. The thread starts
// with the first request and is stopped and joined by the destructor; the
// requests still in flight then end with ErrClosed. The blocking Get and Post
// start the same asynchronous transfer and wait for it (called on the event
// loop's own thread, from a completion, they run the transfer on that thread
// instead, stalling the fetcher's other transfers meanwhile: avoid it).
// Connections are kept alive between requests of one fetcher.
//
// Thread-safe: any thread may call any member at once, except the destructor.
// Completions run on the event-loop thread, one at a time; one that blocks
// stalls every transfer of the fetcher. The first instance initialises
// libcurl globally (once per process).
class CurlHttpFetcher final : public HttpFetcher {
 public:
  CurlHttpFetcher();
  ~CurlHttpFetcher() override;
  CurlHttpFetcher(const CurlHttpFetcher&) = delete;
  CurlHttpFetcher& operator=(const CurlHttpFetcher&) = delete;

  // HttpFetcher
  [[nodiscard]] errors::Result<Response> Get(const context::Context& ctx, std::string url,
                                             const Options& options) override;
  [[nodiscard]] errors::Result<Response> Post(const context::Context& ctx, std::string url, std::string body,
                                              const Options& options) override;
  void GetAsync(const context::Context& ctx, std::string url, Options options, Callback done) override;
  void PostAsync(const context::Context& ctx, std::string url, std::string body, Options options,
                 Callback done) override;

 private:
  class Loop;

  void Start(const context::Context& ctx, internal::Method method, std::string url, std::string body, Options options,
             Callback done);
  [[nodiscard]] errors::Result<Response> Wait(const context::Context& ctx, internal::Method method, std::string url,
                                              std::string body, const Options& options);

  // Shared with the loop's thread, which may outlive this object when the
  // last reference to it goes away inside a completion.
  std::shared_ptr<Loop> loop_;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace httpclient

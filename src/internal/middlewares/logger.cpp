/*
 * Logs an access line for a request once the wrapped handler has finished, as console text or JSON
 * fields depending on the logger's format. Before the handler runs, the client is resolved through
 * the trusted proxies and, for JSON, the request gets an id and a start time. A
 * loggedResponseWriter passes the response on and notes its status and body bytes. The synchronous
 * and coroutine paths take the same steps in the same order and share the two Log methods.
 */
#include "internal/middlewares/logger.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "helpers/redact.hpp"
#include "http/url.hpp"
#include "timestamp/timestamp.hpp"

namespace internal::middlewares {

namespace {

constexpr std::string_view kUnknownClient = "unknown";

// The first value of `key` in `header`, without copying it; "" when absent.
std::string_view HeaderValue(const http::Header& header, std::string_view key) {
  // Names are compared without regard to case. The result points into the header, so it must not
  // be kept past a change to it.
  for (const auto& [name, value] : header) {
    if (http::EqualFold(name, key)) return value;
  }
  return {};
}

// SplitMix64 over a seed from the system's entropy: fast, and with 2^64
// distinct outputs per thread before it repeats, plenty for identifiers that
// must be unique but need not be unguessable.
class Generator {
 public:
  // Two draws of 32 bits each fill the 64-bit state.
  Generator() {
    std::random_device device;
    state_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  std::uint64_t Next() noexcept {
    // The step is odd and the addition wraps, so the state passes through all 2^64 values before
    // one returns; the lines below only mix a copy of it.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// The access line's client from a trusted proxy: the address it forwarded,
// or "unknown" (the word a peer without an address is logged as) when
// nothing names one.
std::string ClientText(const http::ForwardedClient& forwarded) {
  return forwarded.address.empty() ? std::string(kUnknownClient) : forwarded.address;
}

}  // namespace

http::Header& loggedResponseWriter::Header() { return w_.Header(); }

// Noted before forwarding; a later call replaces the status to be logged.
void loggedResponseWriter::WriteHeader(int status_code) {
  statusCode_ = status_code;
  w_.WriteHeader(status_code);
}

http::WriteResult loggedResponseWriter::Write(std::string_view data) {
  // A body written without a status goes out as 200, so that is what gets logged. A status already
  // set is left alone.
  if (statusCode_ < 100) statusCode_ = 200;
  http::WriteResult result = w_.Write(data);
  // Adds what the inner writer reports as written, not the size offered, so a short write is
  // counted as such.
  contentLength_ += static_cast<std::int64_t>(result.count);
  return result;
}

http::WriteResult loggedResponseWriter::WriteOwned(std::string data) {
  if (statusCode_ < 100) statusCode_ = 200;
  http::WriteResult result = w_.WriteOwned(std::move(data));
  // The string has been moved away by now, so the count can come only from the result.
  contentLength_ += static_cast<std::int64_t>(result.count);
  return result;
}

http::WriteResult loggedResponseWriter::WriteFile(const http::BodyFilePtr& file, std::int64_t offset,
                                                  std::int64_t length) {
  if (statusCode_ < 100) statusCode_ = 200;
  http::WriteResult result = w_.WriteFile(file, offset, length);
  contentLength_ += static_cast<std::int64_t>(result.count);
  return result;
}

// An empty proxy list is stored as null, which leaves Forwarded a single test to make. The logger
// is kept by address and must outlive the middleware.
LoggerMiddleware::LoggerMiddleware(const logger::Logger& l, http::HandlerPtr h,
                                   std::shared_ptr<const http::TrustedProxies> trusted)
    : l_(&l), h_(std::move(h)), trusted_(trusted && !trusted->Empty() ? std::move(trusted) : nullptr) {}

void LoggerMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (l_->Format() == config::LogFormat::kJSON) {
    ServeJSON(w, r);
    return;
  }
  // Resolved before the handler is called, because this also puts the client into the context the
  // handler reads.
  const std::optional<http::ForwardedClient> forwarded = Forwarded(r);
  loggedResponseWriter lw(w);
  h_->ServeHTTP(lw, r);
  LogConsole(r, lw, forwarded);
}

bool LoggerMiddleware::MaySuspend(const http::Request& r) const { return h_->MaySuspend(r); }

http::Task LoggerMiddleware::ServeHTTPAsync(http::ResponseWriter& w, http::Request& r) {
  if (l_->Format() == config::LogFormat::kJSON) {
    const auto start = std::chrono::steady_clock::now();
    const std::string id = TagRequest(w, r);
    const std::optional<http::ForwardedClient> forwarded = Forwarded(r);
    // Lives in the coroutine's frame, so it stays valid for the wrapped handler while that is
    // suspended. The caller's writer and request are held by reference and must last until the
    // task finishes.
    loggedResponseWriter lw(w);
    co_await h_->ServeHTTPAsync(lw, r);
    LogJSON(r, lw, id, std::chrono::steady_clock::now() - start, forwarded);
    co_return;
  }
  const std::optional<http::ForwardedClient> forwarded = Forwarded(r);
  loggedResponseWriter lw(w);
  co_await h_->ServeHTTPAsync(lw, r);
  LogConsole(r, lw, forwarded);
}

// Returns nothing when no proxies are configured or none applies to this request; the log methods
// then fall back to the peer's own address.
std::optional<http::ForwardedClient> LoggerMiddleware::Forwarded(http::Request& r) const {
  if (!trusted_) return std::nullopt;
  std::optional<http::ForwardedClient> client = http::ResolveForwarded(*trusted_, r.remote_addr, r.header);
  // Replaced in place, as the other middlewares do: the handlers see the
  // client through the request's context.
  if (client) r.SetContext(http::WithForwardedClient(r.Context(), *client));
  return client;
}

void LoggerMiddleware::LogConsole(const http::Request& r, const loggedResponseWriter& lw,
                                  const std::optional<http::ForwardedClient>& forwarded) const {
  // Taken after the handler, so the line shows when the request ended, not when it arrived.
  const std::string time = FormatAccessTime(std::chrono::system_clock::now());
  std::string client;
  if (forwarded) {
    client = ClientText(*forwarded);
  } else if (auto split = http::SplitHostPort(r.remote_addr)) {
    client = std::move(split->first);
  } else {
    l_->Errorf("Failed to read remote IP: {}", split.error().Text());
    client = kUnknownClient;
  }
  // Comes after the address was examined, so a failure to read it is reported even with info lines
  // off, and before the target is redacted, work needed only for the line.
  if (!l_->Enabled(config::Level::kInfo)) return;
  l_->Infof("{} - [{}] \"{} {} {}\" {} {}", client, time, r.method, helpers::RedactRequestTarget(r.request_uri),
            r.proto, lw.StatusCode(), lw.ContentLength());
}

void LoggerMiddleware::ServeJSON(http::ResponseWriter& w, http::Request& r) {
  // The clock starts ahead of tagging and proxy lookup, so the duration includes both. A steady
  // clock keeps it unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const std::string id = TagRequest(w, r);
  const std::optional<http::ForwardedClient> forwarded = Forwarded(r);
  loggedResponseWriter lw(w);
  h_->ServeHTTP(lw, r);
  LogJSON(r, lw, id, std::chrono::steady_clock::now() - start, forwarded);
}

// Must run before the handler, since a header set after the response has started would come too
// late. An absent header reads as empty, which SaneRequestID refuses, so a new id is made.
std::string LoggerMiddleware::TagRequest(http::ResponseWriter& w, const http::Request& r) {
  std::string_view incoming = HeaderValue(r.header, "X-Request-Id");
  std::string id = SaneRequestID(incoming) ? std::string(incoming) : NewRequestID();
  w.Header().Set("X-Request-Id", id);
  return id;
}

void LoggerMiddleware::LogJSON(const http::Request& r, const loggedResponseWriter& lw, const std::string& id,
                               std::chrono::steady_clock::duration elapsed,
                               const std::optional<http::ForwardedClient>& forwarded) const {
  std::string client;
  if (forwarded) {
    client = ClientText(*forwarded);
  } else if (auto split = http::SplitHostPort(r.remote_addr)) {
    client = std::move(split->first);
  } else {
    l_->Errorw(fmt::format("Failed to read remote IP: {}", split.error().Text()),
               {logger::Field::Text("request_id", id)});
    client = kUnknownClient;
  }
  if (!l_->Enabled(config::Level::kInfo)) return;
  const std::string target = helpers::RedactRequestTarget(r.request_uri);
  // Cut to whole microseconds, then shown in milliseconds: 1,234,567 ns becomes 1234 µs and is
  // logged as 1.234.
  const double duration_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000.0;
  l_->Infow("access", {
                          logger::Field::Text("remote", client),
                          logger::Field::Text("method", r.method),
                          logger::Field::Text("target", target),
                          logger::Field::Text("proto", r.proto),
                          logger::Field::Int("status", lw.StatusCode()),
                          logger::Field::Int("bytes", lw.ContentLength()),
                          logger::Field::Float("duration_ms", duration_ms),
                          logger::Field::Text("user_agent", HeaderValue(r.header, "User-Agent")),
                          logger::Field::Text("request_id", id),
                      });
}

http::HandlerPtr NewLoggerMiddleware(const logger::Logger& l, http::HandlerPtr h,
                                     std::shared_ptr<const http::TrustedProxies> trusted) {
  return std::make_shared<LoggerMiddleware>(l, std::move(h), std::move(trusted));
}

// Accepts 1 to 128 printable ASCII characters without spaces, quotes or backslashes, so an id can
// be echoed in a header and logged as it stands. Bytes from 0x80 up fail whether char is signed
// (negative, so below the space) or unsigned (above '~').
bool SaneRequestID(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::string NewRequestID() {
  // One generator per thread, so no lock is needed and the system's entropy is read only on a
  // thread's first call.
  thread_local Generator generator;
  const std::uint64_t high = generator.Next();
  const std::uint64_t low = generator.Next();
  constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  // Writes the digits from the right, four bits at a time: high fills positions 0 to 15 and low 16
  // to 31. For a low of 0x1f, i = 0 puts 'f' at 31 and i = 1 puts '1' at 30; leading zeros stay,
  // so the length is fixed at 32.
  for (int i = 0; i < 16; ++i) {
    id[static_cast<std::size_t>(15 - i)] = kHex[(high >> (4 * i)) & 0xf];
    id[static_cast<std::size_t>(31 - i)] = kHex[(low >> (4 * i)) & 0xf];
  }
  return id;
}

std::string FormatAccessTime(std::chrono::system_clock::time_point t) {
  return timestamp::FormatRFC3339(timestamp::Time::FromSysTime(t));
}

}  // namespace internal::middlewares

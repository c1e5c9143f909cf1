#include "internal/middlewares/logger.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "http/url.hpp"

namespace internal::middlewares {
namespace {

// Query parameters that carry credentials or one-time codes; their values
// must never reach the log.
constexpr std::array<std::string_view, 6> kSecretParameters = {
    "access_token", "refresh_token", "client_secret", "code", "id_token_hint", "token",
};

constexpr std::string_view kRedacted = "REDACTED";

bool IsSecretParameter(std::string_view raw_name) {
  // Compare the decoded name: that is the name the provider's form parser
  // sees, so "acc%65ss_token" must be caught too.
  std::string name;
  if (auto decoded = http::QueryUnescape(raw_name)) {
    name = std::move(*decoded);
  } else {
    name = raw_name;
  }
  for (std::string_view secret : kSecretParameters) {
    if (name == secret) return true;
  }
  return false;
}

}  // namespace

http::Header& loggedResponseWriter::Header() { return w_.Header(); }

void loggedResponseWriter::WriteHeader(int status_code) {
  statusCode_ = status_code;
  w_.WriteHeader(status_code);
}

http::WriteResult loggedResponseWriter::Write(std::string_view data) {
  if (statusCode_ < 100) statusCode_ = 200;
  http::WriteResult result = w_.Write(data);
  contentLength_ += static_cast<std::int64_t>(result.count);
  return result;
}

LoggerMiddleware::LoggerMiddleware(const logger::Logger& l, http::HandlerPtr h) : l_(&l), h_(std::move(h)) {}

void LoggerMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  loggedResponseWriter lw(w);
  h_->ServeHTTP(lw, r);

  const std::string time = FormatAccessTime(std::chrono::system_clock::now());
  std::string client;
  if (auto split = http::SplitHostPort(r.remote_addr)) {
    client = std::move(split->first);
  } else {
    l_->Errorf("Failed to read remote IP: {}", split.error().Text());
    client = "unknown";
  }
  if (!l_->Enabled(config::Level::kInfo)) return;
  l_->Infof("{} - [{}] \"{} {} {}\" {} {}", client, time, r.method, RedactRequestTarget(r.request_uri), r.proto,
            lw.StatusCode(), lw.ContentLength());
}

http::HandlerPtr NewLoggerMiddleware(const logger::Logger& l, http::HandlerPtr h) {
  return std::make_shared<LoggerMiddleware>(l, std::move(h));
}

std::string RedactRequestTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  out.reserve(target.size());
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && IsSecretParameter(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string FormatAccessTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace internal::middlewares

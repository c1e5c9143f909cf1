#include "internal/middlewares/logger.hpp"

#include <utility>

#include <fmt/format.h>

#include "helpers/redact.hpp"
#include "http/url.hpp"

namespace internal::middlewares {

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
  l_->Infof("{} - [{}] \"{} {} {}\" {} {}", client, time, r.method, helpers::RedactRequestTarget(r.request_uri),
            r.proto, lw.StatusCode(), lw.ContentLength());
}

http::HandlerPtr NewLoggerMiddleware(const logger::Logger& l, http::HandlerPtr h) {
  return std::make_shared<LoggerMiddleware>(l, std::move(h));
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

#include "http/internal/conn_writer.hpp"

#include <iterator>

#include <fmt/format.h>

#include "http/internal/common.hpp"
#include "http/internal/conn.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "strings/number.hpp"

namespace http::internal {

void ConnWriter::WriteHeader(int code) {
  if (wrote_header_) {
    req_.LogError("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) {
    req_.LogError(fmt::format("http: invalid WriteHeader code {}", code));
    code = kStatusInternalServerError;
  }
  // Interim answers are not supported; the final status is still to come.
  if (code < 200) return;
  wrote_header_ = true;
  status_ = code;
  committed_ = header_;
  if (std::string cl = committed_.Get("Content-Length"); !cl.empty()) {
    if (const auto v = strings::ParseDecimal<std::int64_t>(cl)) {
      declared_length_ = *v;
    } else {
      req_.LogError(fmt::format("http: invalid Content-Length of {}", errors::Quote(cl)));
      committed_.Del("Content-Length");
    }
  }
}

WriteResult ConnWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (failure_) return {0, failure_};
  if (!BodyAllowed()) return {0, errors::Error(ErrBodyNotAllowed)};
  if (declared_length_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_length_) {
    return {0, errors::Error(ErrContentLength)};
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (head_) {
    // The body of a HEAD answer is never sent; keep enough to sniff.
    if (!header_sent_ && sniff_.size() < kSniffLen) sniff_.append(data.substr(0, kSniffLen - sniff_.size()));
    return {data.size(), std::nullopt};
  }
  body_.append(data);
  if (body_.size() >= kFlushThreshold) {
    Flush();
    if (failure_) return {0, failure_};
  }
  return {data.size(), std::nullopt};
}

std::pair<std::string, bool> ConnWriter::Finish() {
  if (aborted_) {
    if (header_sent_) return {std::string(), true};
    std::string text = "500 Internal Server Error";
    return {fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\nContent-Length: {}\r\nDate: {}\r\n\r\n{}",
                        text.size(), DateNow(), text),
            true};
  }
  if (!wrote_header_) WriteHeader(kStatusOK);
  std::string out;
  if (!header_sent_) {
    // The whole body is here: its length is known.
    std::int64_t length = declared_length_;
    if (length < 0 && BodyAllowed() && !(head_ && written_ == 0)) length = written_;
    out = HeaderBlock(length, /*chunked=*/false);
    if (!head_) out += body_;
  } else if (chunked_) {
    AppendChunk(out, body_);
    out += "0\r\n\r\n";
  } else {
    out = std::move(body_);
  }
  body_.clear();
  // A body shorter than declared leaves the client waiting for the rest.
  if (!head_ && BodyAllowed() && declared_length_ >= 0 && written_ < declared_length_) close_ = true;
  return {std::move(out), close_};
}

void ConnWriter::AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

void ConnWriter::Flush() {
  std::string out;
  if (!header_sent_) {
    if (declared_length_ < 0 && req_.ProtoAtLeast(1, 1)) {
      chunked_ = true;
    }
    out = HeaderBlock(declared_length_, chunked_);
  }
  if (chunked_) {
    AppendChunk(out, body_);
  } else {
    out += body_;
  }
  body_.clear();
  if (auto st = conn_.SendFromWorker(out); !st) failure_ = st.error();
}

std::string ConnWriter::HeaderBlock(std::int64_t length, bool chunked) {
  header_sent_ = true;
  const std::string& handler_conn = committed_.Get("Connection");
  // HTTP/1.0 without a length can only end the body by closing; a draining
  // server closes after this answer.
  if (!keep_alive_ || conn_.server().Draining() || HasToken(handler_conn, "close") ||
      (!req_.ProtoAtLeast(1, 1) && length < 0 && BodyAllowed() && !head_)) {
    close_ = true;
  }
  std::string out;
  out.reserve(256);
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} status code {}\r\n", status_, status_);
  } else {
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_, text);
  }
  bool has_type = false;
  for (const auto& [key, value] : committed_) {
    if (!ValidHeaderFieldName(key)) continue;
    if (EqualFold(key, "Transfer-Encoding")) continue;
    if (EqualFold(key, "Connection") && (close_ || !req_.ProtoAtLeast(1, 1))) continue;
    if (EqualFold(key, "Content-Length") && (status_ == kStatusNoContent || chunked)) continue;
    if (EqualFold(key, "Content-Type")) has_type = true;
    out += key;
    out += ": ";
    // A line break in a value would start a new field.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  if (!has_type && BodyAllowed() && written_ > 0 && committed_.Get("Content-Encoding").empty()) {
    out += "Content-Type: ";
    out += DetectContentType(head_ ? sniff_ : body_);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close_) {
    if (req_.ProtoAtLeast(1, 1)) out += "Connection: close\r\n";
  } else if (!req_.ProtoAtLeast(1, 1)) {
    out += "Connection: keep-alive\r\n";
  }
  if (!committed_.Has("Date")) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (declared_length_ < 0 && length >= 0 && BodyAllowed()) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
  }
  out += "\r\n";
  return out;
}

}  // namespace http::internal

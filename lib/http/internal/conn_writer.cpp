#include "http/internal/conn_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "http/internal/common.hpp"
#include "http/internal/conn.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "strings/number.hpp"

namespace http::internal {
namespace {

// Appends `data` to the last piece when that is a short run of bytes (cheap
// to grow), else as a piece of its own.
void AppendBytes(OutPieces& out, std::string_view data) {
  if (data.empty()) return;
  if (!out.empty() && !out.back().file && out.back().bytes.size() < kOwnPieceValue) {
    out.back().bytes.append(data);
    return;
  }
  out.push_back(OutPiece{std::string(data), nullptr, 0, 0});
}

// Appends `data`, moved as a piece of its own when it is long.
void AppendOwned(OutPieces& out, std::string&& data) {
  if (data.size() < kOwnPieceValue) return AppendBytes(out, data);
  out.push_back(OutPiece{std::move(data), nullptr, 0, 0});
}

}  // namespace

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
  // The head is built from this copy, so header changes the handler makes later have no effect on
  // the answer.
  committed_ = header_;
  if (std::string cl = committed_.Get("Content-Length"); !cl.empty()) {
    if (const auto v = strings::ParseDecimal<std::int64_t>(cl)) {
      declared_length_ = *v;
    } else {
      req_.LogError(fmt::format("http: invalid Content-Length of {}", errors::Quote(cl)));
      // With the bad value gone, the answer is framed as if no length had been given.
      committed_.Del("Content-Length");
    }
  }
}

std::optional<WriteResult> ConnWriter::Refuse(std::size_t size) {
  if (failure_) return WriteResult{0, failure_};
  if (!BodyAllowed()) return WriteResult{0, errors::Error(ErrBodyNotAllowed)};
  if (declared_length_ >= 0 && written_ + static_cast<std::int64_t>(size) > declared_length_) {
    return WriteResult{0, errors::Error(ErrContentLength)};
  }
  return std::nullopt;
}

WriteResult ConnWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (auto refused = Refuse(data.size())) return *std::move(refused);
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

WriteResult ConnWriter::WriteOwned(std::string data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (head_ || !body_.empty()) return Write(data);
  if (auto refused = Refuse(data.size())) return *std::move(refused);
  const std::size_t n = data.size();
  written_ += static_cast<std::int64_t>(n);
  // The same bytes as Write would send, without the copy into body_.
  body_ = std::move(data);
  if (body_.size() >= kFlushThreshold) {
    Flush();
    if (failure_) return {0, failure_};
  }
  return {n, std::nullopt};
}

WriteResult ConnWriter::WriteFile(const BodyFilePtr& file, std::int64_t offset, std::int64_t length) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  // A range goes as a file range only where its bytes need not be seen:
  // not for HEAD (counted only), not to sniff a type, not to chunk; and
  // short ones are cheaper in the same buffer as the header.
  const bool as_range = length >= static_cast<std::int64_t>(kFlushThreshold) && !head_ && !failure_ && BodyAllowed() &&
                        declared_length_ >= 0 &&
                        (header_sent_ || committed_.Has("Content-Type") || !committed_.Get("Content-Encoding").empty());
  if (!as_range) return ResponseWriter::WriteFile(file, offset, length);
  // What the file holds now; should it shrink later, the loop finds the
  // end early and the connection closes.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return ResponseWriter::WriteFile(file, offset, length);
  length = std::clamp<std::int64_t>(static_cast<std::int64_t>(st.st_size) - offset, 0, length);
  if (length == 0) return {0, std::nullopt};
  if (auto refused = Refuse(static_cast<std::size_t>(length))) return *std::move(refused);
  written_ += length;
  OutPieces out;
  if (!header_sent_) HeaderBlock(declared_length_, /*chunked=*/false, out);
  TakeBody(out);
  out.push_back(OutPiece{{}, file, offset, length});
  Send(out);
  if (failure_) return {0, failure_};
  return {static_cast<std::size_t>(length), std::nullopt};
}

bool ConnWriter::Finish(OutPieces& out) {
  if (aborted_) {
    if (header_sent_) return true;
    std::string text = "500 Internal Server Error";
    AppendBytes(out, fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Connection: close\r\nContent-Length: {}\r\nDate: {}\r\n\r\n{}",
                                 text.size(), DateNow(), text));
    return true;
  }
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (!header_sent_) {
    // The whole body is here: its length is known.
    std::int64_t length = declared_length_;
    if (length < 0 && BodyAllowed() && !(head_ && written_ == 0)) length = written_;
    HeaderBlock(length, /*chunked=*/false, out);
    if (!head_) TakeBody(out);
  } else {
    TakeBody(out);
    if (chunked_) AppendBytes(out, "0\r\n\r\n");
  }
  body_.clear();
  // A body shorter than declared leaves the client waiting for the rest.
  if (!head_ && BodyAllowed() && declared_length_ >= 0 && written_ < declared_length_) close_ = true;
  return close_;
}

void ConnWriter::TakeBody(OutPieces& out) {
  if (body_.empty()) return;
  if (chunked_) {
    AppendBytes(out, fmt::format("{:x}\r\n", body_.size()));
    AppendOwned(out, std::move(body_));
    AppendBytes(out, "\r\n");
  } else {
    AppendOwned(out, std::move(body_));
  }
  body_.clear();
}

void ConnWriter::Flush() {
  OutPieces out;
  if (!header_sent_) {
    if (declared_length_ < 0 && req_.ProtoAtLeast(1, 1)) {
      chunked_ = true;
    }
    HeaderBlock(declared_length_, chunked_, out);
  }
  TakeBody(out);
  Send(out);
}

void ConnWriter::Send(OutPieces& out) {
  if (out.empty()) return;
  if (auto st = conn_.SendFromWorker(out); !st) failure_ = st.error();
}

void ConnWriter::HeaderBlock(std::int64_t length, bool chunked, OutPieces& pieces) {
  header_sent_ = true;
  const std::string& handler_conn = committed_.Get("Connection");
  // HTTP/1.0 without a length can only end the body by closing; a draining
  // server closes after this answer.
  if (!keep_alive_ || conn_.server().Draining() || HasToken(handler_conn, "close") ||
      (!req_.ProtoAtLeast(1, 1) && length < 0 && BodyAllowed() && !head_)) {
    close_ = true;
  }
  const bool has_date = committed_.Has("Date");
  const bool has_encoding = !committed_.Get("Content-Encoding").empty();
  std::string out;
  out.reserve(256);
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} status code {}\r\n", status_, status_);
  } else {
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_, text);
  }
  bool has_type = false;
  // Nothing reads the committed fields once they are out: their values are
  // moved into the answer.
  for (auto& [key, value] : committed_.TakeFields()) {
    if (!ValidHeaderFieldName(key)) continue;
    if (EqualFold(key, "Transfer-Encoding")) continue;
    if (EqualFold(key, "Connection") && (close_ || !req_.ProtoAtLeast(1, 1))) continue;
    if (EqualFold(key, "Content-Length") && (status_ == kStatusNoContent || chunked)) continue;
    if (EqualFold(key, "Content-Type")) has_type = true;
    out += key;
    out += ": ";
    // A line break in a value would start a new field.
    if (value.size() >= kOwnPieceValue) {
      std::replace_if(
          value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      pieces.push_back(OutPiece{std::exchange(out, std::string()), nullptr, 0, 0});
      pieces.push_back(OutPiece{std::move(value), nullptr, 0, 0});
      out.reserve(256);
    } else {
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out += "\r\n";
  }
  if (!has_type && BodyAllowed() && written_ > 0 && !has_encoding) {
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
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (declared_length_ < 0 && length >= 0 && BodyAllowed()) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
  }
  out += "\r\n";
  pieces.push_back(OutPiece{std::move(out), nullptr, 0, 0});
}

}  // namespace http::internal

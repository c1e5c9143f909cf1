#pragma once

// The ResponseWriter a handler answers through.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "http/header.hpp"
#include "http/internal/conn.hpp"
#include "http/request.hpp"
#include "http/status.hpp"

namespace http::internal {

// Body bytes a response buffers before it starts streaming.
inline constexpr std::size_t kFlushThreshold = 64 * 1024;

// A header field value at least this long goes out as a piece of its own,
// moved rather than copied into the header block.
inline constexpr std::size_t kOwnPieceValue = 16 * 1024;

// The ResponseWriter of one request; lives on the stack of the worker thread
// running the handler (for a handler coroutine: with its exchange) and is
// used from the thread running the handler only. Small answers are
// buffered and sent whole, with a Content-Length, by Finish; beyond
// kFlushThreshold the header and the body so far go out at once (chunked for
// HTTP/1.1 without a declared length) through Conn::SendFromWorker.
//
// An answer's bytes are made once: the header block is serialised with its
// long values moved into pieces of their own, the body is handed over as
// the string it was written into (or taken over from WriteOwned), and
// WriteFile's large ranges go as file ranges the loop sends with sendfile.
class ConnWriter final : public ResponseWriter {
 public:
  // `conn` and `req` outlive the writer.
  ConnWriter(Conn& conn, const Request& req, bool keep_alive)
      : conn_(conn), req_(req), head_(req.method == "HEAD"), keep_alive_(keep_alive) {}

  // ResponseWriter
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  WriteResult Write(std::string_view data) override;
  WriteResult WriteOwned(std::string data) override;
  WriteResult WriteFile(const BodyFilePtr& file, std::int64_t offset, std::int64_t length) override;

  // Called when the handler threw: the connection closes after whatever can
  // still be said.
  void Abort() { aborted_ = true; }

  // Completes the response once the handler has returned: appends the
  // pieces still to send to `out`; true when the connection must close
  // after them.
  bool Finish(OutPieces& out);

 private:
  [[nodiscard]] bool BodyAllowed() const { return status_ != kStatusNoContent && status_ != kStatusNotModified; }
  // Checks before body bytes are taken; an error to return, or none.
  std::optional<WriteResult> Refuse(std::size_t size);
  // Appends body_ to `out` (as a chunk when chunked_), leaving body_ empty.
  void TakeBody(OutPieces& out);
  // Sends the header (first time) and the buffered body, without waiting.
  void Flush();
  // Appends the status line and header fields to `out`. `length` is the
  // body length to announce (-1: none); marks header_sent_.
  void HeaderBlock(std::int64_t length, bool chunked, OutPieces& out);
  void Send(OutPieces& out);

  Conn& conn_;
  const Request& req_;
  const bool head_;
  const bool keep_alive_;
  http::Header header_;
  http::Header committed_;  // header_ as it was at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  std::optional<errors::Error> failure_;
  std::int64_t declared_length_ = -1;
  std::int64_t written_ = 0;  // body bytes accepted
  std::string body_;          // accepted, not yet sent
  std::string sniff_;         // HEAD only: the first bytes written
};

}  // namespace http::internal

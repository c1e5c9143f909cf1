#pragma once

// An HTTP/1.0 and HTTP/1.1 server.
//
// Connections are asynchronous sessions on the I/O threads, one per CPU by
// default; each thread accepts on the listening socket and keeps the
// connections it accepted. Handlers that never block run on the I/O thread
// that read the request; the others run on a fixed pool of worker threads,
// so a handler that blocks (on a database lock, say) holds one worker and
// nothing else: accepting, reading and other requests go on. An idle
// connection costs a small session object and no thread, and holds no read
// buffer.
//
// Per connection: keep-alive (HTTP/1.0 only when the request asks for it),
// pipelined requests answered in order, request bodies read completely before
// the handler runs (up to max_body_bytes, else 413), Expect: 100-continue,
// a request-header limit (431 beyond it), malformed requests answered 400
// with Connection: close, a Date field on every answer, "OPTIONS *" answered
// 200 with Content-Length: 0.
//
// Framing is strict (RFC 9112 section 6): a Transfer-Encoding whose last
// coding is not chunked, a Transfer-Encoding in an HTTP/1.0 request or beside
// a Content-Length, or differing Content-Length values are answered 400 and
// the connection closes, so the bytes after such a request are never taken
// for another one; other codings before a final chunked are answered 501. A
// chunk-size line (with its extensions) is at most 4 KiB (400 beyond it), and
// a chunked body's trailer fields count against max_header_bytes together
// with the header (431 beyond it).
//
// Slow clients: a request header that has not fully arrived within
// read_header_timeout, a request body that brings no byte for body_timeout, an
// answer the client takes no byte of for write_timeout, or a keep-alive
// connection idle for idle_timeout, is closed. A running handler is never
// timed out.
//
// Responses are buffered and sent with a Content-Length when the handler
// writes little; larger bodies stream (chunked for HTTP/1.1 without a
// declared length). A worker never waits on a client: what the socket does
// not take at once is queued on the connection and sent by its I/O thread,
// and the connection reads no further request until the answer is out. A
// handler that gets more than max_queued_answer_bytes ahead of its client has
// its writes fail and the connection closed. Answer bytes are handed to the
// connection, not copied (a body, a long header value), and a large range
// of a file (ResponseWriter::WriteFile) is sent from the file by the I/O
// thread with sendfile as the socket takes it.
//
// Requests waiting for a worker are bounded (max_queued_requests); beyond
// that they are answered 503 with Retry-After: 1 and the connection closes,
// and the error log says how many, at most once a second.
//
// A handler that says a request may suspend (Handler::MaySuspend) serves it
// as a coroutine (Handler::ServeHTTPAsync), started where ServeHTTP would
// run. While it is suspended it holds no thread: the worker (or I/O thread)
// goes on with other work, and the connection, its Request and its
// ResponseWriter wait for it; it counts as a running handler (no time-out
// applies, the server's stop waits for it). Whichever thread finishes it
// completes the answer as when ServeHTTP returns. The client going away
// meanwhile makes its writes fail, as for any handler.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "http/listener.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr errors::Sentinel ErrServerClosed{"http: Server closed"};
// Answered by Drain when requests were still in flight at its deadline.
inline constexpr errors::Sentinel ErrDrainDeadline{"http: requests still in flight at the drain deadline"};

struct ServerOptions {
  // Request line plus header fields.
  std::size_t max_header_bytes = 1 << 20;
  // Request bodies are read in full before the handler runs.
  std::size_t max_body_bytes = 10 << 20;
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A request body that brings no byte for this long closes the connection.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // An answer of which the client takes no byte for this long closes the
  // connection.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Answer bytes a connection may hold that its client has not taken yet
  // (beyond what the kernel's socket buffer holds); writing past it fails
  // the handler's Write and resets the connection. What one hand-over
  // brings while nothing is queued is taken whole, however large: its bytes
  // exist already and are moved, not copied, so that an answer made in one
  // piece (a redirect echoing a long state) is sent rather than cut. File
  // ranges sent from the file do not count.
  std::size_t max_queued_answer_bytes = 4 << 20;
  // Requests waiting for a free worker, rounded up to a power of two (at
  // least 2); beyond it a request is answered 503.
  std::size_t max_queued_requests = 1 << 14;
  // Threads running the network I/O (accepting, reading, parsing, the
  // server's own answers, the handlers that never block, file bodies); 0
  // picks one per CPU this process may run on (its affinity mask when the
  // server is made). Each accepts and keeps its own connections, so the
  // cheap routes scale with the CPUs as a worker process per CPU would.
  std::size_t io_threads = 0;
  // Threads running handlers; they also write the responses, as far as the
  // socket takes them at once. 0 picks four per CPU this process may run on,
  // at least 48 and at most 256: handlers spend most of their time waiting
  // (on the database's file lock and its commits, up to the busy timeout,
  // not on the CPU), so more workers than CPUs keep the CPUs busy, and the
  // floor lets dozens of such waits go on at once without taking every
  // worker from the requests that do not wait, even on a machine of one or
  // two CPUs. The ceiling keeps a big machine at one I/O thread per CPU
  // plus 256 workers (a 128-CPU machine: 384 threads, not 640): past that
  // many waiting handlers the database, not the thread count, is the limit.
  // An idle worker sleeps and costs its stack only.
  std::size_t worker_threads = 0;
  // Where the server's own problems go (accept failures, handler
  // exceptions, refused requests, unreadable directories); standard error
  // when empty, and also when it throws. Called from any thread.
  ErrorLog error_log;
  // When set, kept at the number of open connections (one more when a
  // connection is accepted, one less when it closes), for a caller that
  // reports it; relaxed atomic updates, once per connection.
  std::shared_ptr<std::atomic<std::int64_t>> open_connections;
  // Which requests the I/O thread that read them serves itself instead of
  // handing them to a worker (see Handler::NonBlocking). When empty, the
  // handler's NonBlocking decides; set it when the handler is wrapped in
  // something that never blocks but does not forward NonBlocking. Called on
  // the I/O threads before every request: must be cheap and never block.
  std::function<bool(const Request&)> non_blocking;
};

class Server {
 public:
  explicit Server(HandlerPtr handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving and waits for running handlers to return.
  ~Server();

  // Accepts connections on `listener` and serves them until `ctx` is done,
  // Shutdown is called, or accepting fails for good. Blocks. Temporary accept
  // failures (out of descriptors, say) are logged and retried after a pause
  // of 5 ms doubling up to 1 s. Returns ErrServerClosed after ctx or
  // Shutdown, otherwise the accept error ("accept: ..."). One Serve at a
  // time per Server. The listener is not closed.
  [[nodiscard]] errors::Status Serve(const context::Context& ctx, Listener& listener);

  // Ends Serve: stops accepting and closes every connection (responses in
  // flight are cut). Thread-safe; idempotent; Serve calls made afterwards
  // return ErrServerClosed at once.
  void Shutdown();

  // Ends Serve gracefully and waits until it has, or until `deadline`:
  // stops accepting, and stops the listening socket itself, so that new
  // connections are refused rather than left in a backlog no one takes
  // from (the Listener stays open but no longer listens); closes at once
  // every connection that waits for a request or is still receiving one
  // (no handler has it yet); lets each running handler
  // finish and its answer go out (answers started from now on say
  // Connection: close), then closes that connection too. Once none is left,
  // or at the deadline, it ends Serve as Shutdown does: what is still open
  // then is cut and its handler's context is cancelled, and Drain answers
  // ErrDrainDeadline. Without a Serve running it only keeps later Serve
  // calls from serving. Thread-safe; blocks the caller only.
  [[nodiscard]] errors::Status Drain(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http

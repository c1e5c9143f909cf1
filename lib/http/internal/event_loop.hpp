#pragma once

// One I/O thread of the HTTP server and the connections it owns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/handler.hpp"
#include "http/internal/common.hpp"

namespace http::internal {

class Conn;

// Per I/O thread: where reads land when the connection has nothing buffered.
inline constexpr std::size_t kScratchSize = 64 * 1024;

// One I/O thread with its own io_context: the connections given to it live
// on this thread only, so their state needs no locking. It also closes the
// connections whose deadline has passed, by sweeping them a few times per
// time-out period (no timer per connection).
//
// Thread-safety: Start, Stop and Release are called by the owner (the
// server), in that order; ioc() may be used from any thread to post work to
// the loop. Everything marked "loop thread only" runs from handlers posted
// to ioc(), never from elsewhere.
class EventLoop {
 public:
  // `tick`: how often deadlines are checked. `log`: where exceptions that
  // reach the top of the loop go. `slot`: the server's WorkerSlot index for
  // the handlers this loop runs itself.
  EventLoop(std::chrono::milliseconds tick, std::shared_ptr<const ErrorLog> log, std::size_t slot);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread.
  void Start();
  // After Stop the loop runs nothing more; its connections are dropped.
  void Stop();
  // Connections and timers go before the io_context. After Stop.
  void Release();

  asio::io_context& ioc() { return ioc_; }
  [[nodiscard]] std::size_t slot() const { return slot_; }
  // Loop thread only: kScratchSize bytes, valid until the handler returns.
  [[nodiscard]] char* scratch() { return scratch_.data(); }

  // Counts the loop's connections into `open` too (null: not counted).
  // Before Start.
  void CountConnectionsIn(std::atomic<std::int64_t>* open) { open_ = open; }

  // The loop's open connections; any thread (relaxed: a hint for
  // spreading new connections).
  [[nodiscard]] std::size_t Load() const { return load_.load(std::memory_order_relaxed); }

  // Loop thread only.
  void Add(const std::shared_ptr<Conn>& c);
  void Remove(Conn* c);
  void CloseAll();
  // Closes the connections that wait for a request (Conn::AwaitsRequest);
  // answers how many stay open.
  std::size_t CloseIdle();

 private:
  void Run() noexcept;
  void ArmSweep();
  void Sweep();

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  asio::steady_timer sweep_timer_;
  const std::chrono::milliseconds tick_;
  const std::shared_ptr<const ErrorLog> log_;
  const std::size_t slot_;
  std::vector<char> scratch_;                  // loop thread only
  std::vector<std::shared_ptr<Conn>> conns_;   // loop thread only; conns_[i]->loop_index == i
  std::atomic<std::int64_t>* open_ = nullptr;  // changed with conns_; may be null
  std::atomic<std::size_t> load_{0};           // conns_.size()
  std::thread thread_;
};

}  // namespace http::internal

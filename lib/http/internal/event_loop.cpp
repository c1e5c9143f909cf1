#include "http/internal/event_loop.hpp"

#include <pthread.h>

#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "http/internal/conn.hpp"

namespace http::internal {

EventLoop::EventLoop(std::chrono::milliseconds tick, std::shared_ptr<const ErrorLog> log, std::size_t slot)
    : ioc_(1),
      work_(ioc_.get_executor()),
      sweep_timer_(ioc_),
      tick_(tick),
      log_(std::move(log)),
      slot_(slot),
      scratch_(kScratchSize) {}

void EventLoop::Start() {
  ArmSweep();
  thread_ = std::thread([this] { Run(); });
}

void EventLoop::Stop() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

// Connections catch what their own steps throw and close themselves; what
// still reaches this far (the sweep, a posted task) is logged and the loop
// goes on, so that no exception ends the thread and with it the process.
void EventLoop::Run() noexcept {
  // sendfile has no MSG_NOSIGNAL: a client gone while a file is sent must
  // fail the call with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (...) {
      LogTo(*log_, fmt::format("http: I/O loop: {}", ExceptionText(std::current_exception())));
    }
  }
}

void EventLoop::ArmSweep() {
  sweep_timer_.expires_after(tick_);
  sweep_timer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    Sweep();
    ArmSweep();
  });
}

void EventLoop::Add(const std::shared_ptr<Conn>& c) {
  c->loop_index = conns_.size();
  conns_.push_back(c);
  load_.store(conns_.size(), std::memory_order_relaxed);
  if (open_ != nullptr) open_->fetch_add(1, std::memory_order_relaxed);
}

void EventLoop::Remove(Conn* c) {
  const std::size_t i = c->loop_index;
  if (i >= conns_.size() || conns_[i].get() != c) return;
  // The caller holds its own reference.
  if (i + 1 != conns_.size()) {
    conns_[i] = std::move(conns_.back());
    conns_[i]->loop_index = i;
  }
  conns_.pop_back();
  load_.store(conns_.size(), std::memory_order_relaxed);
  if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
}

void EventLoop::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all = conns_;
  for (auto& c : all) c->Close();
}

std::size_t EventLoop::CloseIdle() {
  std::vector<std::shared_ptr<Conn>> all = conns_;
  for (auto& c : all) {
    if (c->AwaitsRequest()) c->Close();
  }
  return conns_.size();
}

void EventLoop::Sweep() {
  const std::int64_t now = NowTicks();
  for (std::size_t i = 0; i < conns_.size();) {
    if (conns_[i]->Expired(now)) {
      std::shared_ptr<Conn> keep = conns_[i];
      keep->Close();  // removes it; another one takes index i
      continue;
    }
    ++i;
  }
}

void EventLoop::Release() {
  if (open_ != nullptr) open_->fetch_sub(static_cast<std::int64_t>(conns_.size()), std::memory_order_relaxed);
  conns_.clear();
  load_.store(0, std::memory_order_relaxed);
  sweep_timer_.cancel();
}

}  // namespace http::internal

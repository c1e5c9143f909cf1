#pragma once

// http::Task: the result of a handler coroutine (Handler::ServeHTTPAsync).
//
// A Task is lazy: calling the coroutine makes its frame and runs nothing.
// It runs when awaited by exactly one other coroutine
// (`co_await inner->ServeHTTPAsync(w, r);`), or when the server starts it.
// Starting and finishing hand over to the next coroutine by symmetric
// transfer, so a chain of awaits, however long or deep, takes a constant
// amount of stack. The transfer goes through a per-thread loop
// (detail::Transfer) rather than the compiler's tail call, which GCC makes
// only when optimising: unoptimised, a hundred thousand awaits in a row
// would otherwise overflow the stack. What the coroutine throws is kept and thrown again from the
// awaiter's co_await (at the top, the server treats it as it treats an
// exception thrown by ServeHTTP).
//
// Move-only; destroying a Task destroys its frame (with whatever it holds),
// whether it never ran or has finished. A Task must not be destroyed while
// it runs or is suspended inside: whoever awaits it, or the server, keeps it
// until it has finished. Not thread-safe: one thread at a time resumes it.

#include <coroutine>
#include <exception>
#include <utility>

#include "http/request.hpp"

namespace http {

namespace detail {

// Told when a task started with Task::Start finishes.
class TaskDone {
 public:
  // Called once, on the thread that finished the task, possibly before Start
  // returns. `error` is what the coroutine threw (null when it returned).
  // The task may be destroyed from inside the call.
  virtual void TaskFinished(std::exception_ptr error) noexcept = 0;

 protected:
  ~TaskDone() = default;
};

// Resumes `h` and whatever it hands over to, one after another on this
// thread. Called from inside an await_suspend: when this thread is already
// running such a loop further down its stack, `h` is left to that loop,
// which takes it once the coroutine it is resuming has suspended; otherwise
// (the coroutine was resumed by other code) this call is the loop.
inline void Transfer(std::coroutine_handle<> h) {
  struct Loop {
    bool running = false;
    std::coroutine_handle<> next;
  };
  thread_local Loop loop;
  if (loop.running && !loop.next) {
    loop.next = h;
    return;
  }
  // A loop of our own. When one runs below with a hand-over pending (a
  // coroutine it resumed resumed another directly), that one is kept for it.
  struct Scope {
    Loop& loop;
    bool was_running = std::exchange(loop.running, true);
    std::coroutine_handle<> pending = std::exchange(loop.next, {});
    ~Scope() {
      loop.running = was_running;
      loop.next = pending;
    }
  } scope{loop};
  while (h) {
    h.resume();
    h = std::exchange(loop.next, {});
  }
}

}  // namespace detail

class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    // Whoever resumes when the task finishes: the awaiting coroutine, else
    // (for a started task) `done`.
    std::coroutine_handle<> continuation;
    detail::TaskDone* done = nullptr;
    std::exception_ptr error;

    Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
      [[nodiscard]] bool await_ready() const noexcept { return false; }
      // Nothing of the frame is touched after the hand-over: the awaiter, or
      // TaskFinished, may destroy the task.
      void await_suspend(Handle h) noexcept {
        promise_type& p = h.promise();
        if (p.continuation) {
          detail::Transfer(p.continuation);
        } else if (p.done != nullptr) {
          p.done->TaskFinished(std::move(p.error));
        }
      }
      void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  // A task that has finished already (awaiting it does not suspend).
  Task() noexcept = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }

  // Awaiting: the awaiter is resumed when the task finishes.
  [[nodiscard]] bool await_ready() const noexcept { return !h_ || h_.done(); }
  // `this` may be gone once the task has run (the awaiter destroys it).
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    const Handle h = h_;
    h.promise().continuation = awaiting;
    detail::Transfer(h);
  }
  void await_resume() {
    if (h_ && h_.promise().error) std::rethrow_exception(std::exchange(h_.promise().error, nullptr));
  }

  // For the server, which owns the top of a chain: runs the task on this
  // thread until it finishes or first suspends; `done` is told when it
  // finishes (see TaskDone). A default-constructed Task is done at once.
  // Once only, and never for a task that is awaited.
  void Start(detail::TaskDone& done) {
    if (!h_) {
      done.TaskFinished(nullptr);
      return;
    }
    const Handle h = h_;
    h.promise().done = &done;
    detail::Transfer(h);
  }

 private:
  explicit Task(Handle h) noexcept : h_(h) {}
  void Reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

  Handle h_;
};

// `co_await ResumeOnWorker(r);` goes on on one of the worker threads of the
// server serving `r`, through the workers' queue like a new request: for
// blocking work (a database write, say) after the coroutine was resumed on
// some other thread (an HTTP client's event loop, say). When the queue is
// full or the server is stopping, the coroutine goes on at once on the
// thread that awaits, rather than be lost or fail the request: that thread
// then does the blocking work, which slows what else it serves but drops
// nothing. For a request that did not come from a server, it does not
// suspend.
class ResumeOnWorker {
 public:
  explicit ResumeOnWorker(const Request& r) noexcept : resumer_(r.resumer()) {}

  [[nodiscard]] bool await_ready() const noexcept { return resumer_ == nullptr; }
  // False (go on here) when the workers cannot take it now.
  bool await_suspend(std::coroutine_handle<> h) noexcept { return resumer_->ResumeOnWorker(h); }
  void await_resume() const noexcept {}

 private:
  detail::Resumer* resumer_;
};

}  // namespace http

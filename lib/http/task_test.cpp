/*
 * Checks the coroutine Task by building small coroutines, starting them with a hook that records
 * how they ended, and comparing counters and traces. Two counters carry most of the evidence:
 * `alive` must be back at zero once the coroutines' locals are gone, and `reached` tells how many
 * bodies ran to their end. A suspension that the test resumes by hand makes it possible to look at
 * a chain halfway, destroy it there, or finish it later. The counters and traces are passed by
 * reference into the coroutines, so they have to outlive the tasks that use them.
 */
#include "http/task.hpp"

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// Records how a started task ended.
class Done final : public detail::TaskDone {
 public:
  // Counts calls instead of setting a flag, so that a second report would show as 2. The parameter
  // hides the member, hence `this->error`.
  void TaskFinished(std::exception_ptr error) noexcept override {
    ++calls;
    this->error = std::move(error);
  }
  int calls = 0;
  std::exception_ptr error;
};

// Counts the frames alive, through an object each coroutine keeps.
struct Tracked {
  explicit Tracked(int& alive) : alive(alive) { ++alive; }
  // A copy would decrement without having incremented, and the count of live frames would drift.
  Tracked(const Tracked&) = delete;
  ~Tracked() { --alive; }
  int& alive;
};

// The co_return is what makes this a coroutine: without a co_ keyword the body would run at the
// call and no Task would be made.
Task Leaf(int& alive, std::vector<std::string>& trace) {
  Tracked t(alive);
  trace.push_back("leaf");
  co_return;
}

// Nested(d) builds d + 1 frames, and each adds one to `reached`: the innermost before its
// co_return, the others after their await resumes. Nested(3) run to its end would therefore give
// 4.
Task Nested(int depth, int& alive, int& reached) {
  Tracked t(alive);
  if (depth == 0) {
    ++reached;
    co_return;
  }
  co_await Nested(depth - 1, alive, reached);
  ++reached;
}

Task Throws(int& alive) {
  Tracked t(alive);
  throw std::runtime_error("deep");
  // Not reached, but it turns the function into a coroutine, so the exception is kept for the
  // awaiter instead of leaving the call that creates the task.
  co_return;
}

Task CatchesFrom(int& alive, std::string& caught) {
  Tracked t(alive);
  try {
    co_await Throws(alive);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
}

// Nothing is caught here, so the exception has to cross each level: Rethrows(100) makes 101 of
// these frames above the one that throws.
Task Rethrows(int depth, int& alive) {
  Tracked t(alive);
  if (depth == 0) {
    co_await Throws(alive);
  } else {
    co_await Rethrows(depth - 1, alive);
  }
}

// A suspension that the test ends by hand.
struct Parked {
  std::coroutine_handle<> handle;
  bool await_ready() const noexcept { return false; }
  // Returning void keeps the coroutine suspended and gives control back to whoever started or
  // resumed it. The handle is borrowed; the Task still owns the frame.
  void await_suspend(std::coroutine_handle<> h) noexcept { handle = h; }
  void await_resume() const noexcept {}
};

Task WaitsFor(Parked& p, int& alive, std::vector<std::string>& trace) {
  Tracked t(alive);
  trace.push_back("before");
  co_await p;
  trace.push_back("after");
  co_await Leaf(alive, trace);
}

TEST(Task, IsLazyAndRunsWhenStarted) {
  int alive = 0;
  std::vector<std::string> trace;
  Task t = Leaf(alive, trace);
  EXPECT_TRUE(trace.empty());
  Done done;
  t.Start(done);
  EXPECT_EQ(trace, std::vector<std::string>{"leaf"});
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(alive, 0);  // the locals are gone; the frame waits for t
}

TEST(Task, DestroyingAnUnstartedTaskFreesItsFrame) {
  int alive = 0;
  int reached = 0;
  {
    Task t = Nested(3, alive, reached);
    // Ownership of one frame passes through a move construction and a move assignment to an empty
    // task. A moved-from task that kept its handle would destroy the frame twice.
    Task moved = std::move(t);
    Task assigned;
    assigned = std::move(moved);
  }
  // Nothing ran, so no Tracked was made; ASan reports the frame if leaked.
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(alive, 0);
}

TEST(Task, DestroyingASuspendedChainFreesEveryFrame) {
  int alive = 0;
  std::vector<std::string> trace;
  Parked parked;
  {
    // The lambda takes its references as parameters because the closure is a temporary: it is gone
    // after this statement, while parameters are stored in the coroutine frame. Captures would
    // dangle once the body runs.
    Task outer = [](Parked& p, int& a, std::vector<std::string>& tr) -> Task {
      Tracked t(a);
      co_await WaitsFor(p, a, tr);
    }(parked, alive, trace);
    Done done;
    outer.Start(done);
    // One Tracked belongs to the lambda's frame and one to WaitsFor, which is parked before it
    // creates its Leaf.
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(done.calls, 0);
  }
  // The outer frame owned the inner task, which owned its frame.
  EXPECT_EQ(alive, 0);
}

// Runs `f` on a thread with a stack of `bytes`.
void OnSmallStack(std::size_t bytes, void (*f)(void*), void* arg) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  // pthread_create passes a single pointer, so function and argument travel in one struct. It
  // lives on this stack, which is valid because the join below waits for the thread.
  struct Call {
    void (*f)(void*);
    void* arg;
  } call{f, arg};
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->f(c->arg);
                  return nullptr;
                },
                &call),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST(Task, LongChainsOfAwaitsDoNotGrowTheStack) {
  // On a stack of 256 KiB, 10,000 levels would overflow with even a few
  // dozen bytes of stack per level, either way: starting down the chain or
  // finishing back up.
  struct Run {
    int alive = 0;
    int reached = 0;
    int calls = 0;
  } run;
  OnSmallStack(
      256 * 1024,
      [](void* p) {
        auto& run = *static_cast<Run*>(p);
        // The task is created, run and destroyed on the small stack, so freeing the frames is put
        // to the same test as running them.
        Task t = Nested(10000, run.alive, run.reached);
        Done done;
        t.Start(done);
        run.calls = done.calls;
      },
      &run);
  EXPECT_EQ(run.reached, 10001);
  EXPECT_EQ(run.calls, 1);
  EXPECT_EQ(run.alive, 0);
}

// Each inner task finishes without suspending. If finishing one resumed this loop through a nested
// call, the stack would grow with every iteration although just one inner frame is alive at a
// time.
Task Sequential(int count, int& alive, int& reached) {
  Tracked t(alive);
  for (int i = 0; i < count; ++i) co_await Nested(0, alive, reached);
}

TEST(Task, ManyAwaitsInARowDoNotGrowTheStack) {
  struct Run {
    int alive = 0;
    int reached = 0;
  } run;
  OnSmallStack(
      256 * 1024,
      [](void* p) {
        auto& run = *static_cast<Run*>(p);
        Task t = Sequential(100000, run.alive, run.reached);
        Done done;
        t.Start(done);
      },
      &run);
  EXPECT_EQ(run.reached, 100000);
  EXPECT_EQ(run.alive, 0);
}

// A coroutine that resumes another one directly (not through co_await)
// while both await tasks: each goes on, none is lost.
TEST(Task, ACoroutineResumingAnotherDirectlyLosesNoHandOver) {
  int alive = 0;
  std::vector<std::string> trace;
  Parked parked;
  Task y = WaitsFor(parked, alive, trace);
  Done y_done;
  y.Start(y_done);
  Task x = [](Parked& p, int& a, std::vector<std::string>& tr) -> Task {
    p.handle.resume();  // y goes on and awaits a task of its own
    co_await Leaf(a, tr);
    tr.push_back("x");
  }(parked, alive, trace);
  Done x_done;
  x.Start(x_done);
  EXPECT_EQ(x_done.calls, 1);
  EXPECT_EQ(y_done.calls, 1);
  // The first "leaf" is x's, since x goes on to "x" after its own Leaf. So y's await was still
  // pending when the direct resume returned to x, and y's Leaf runs last.
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "after", "leaf", "x", "leaf"}));
  EXPECT_EQ(alive, 0);
}

TEST(Task, ExceptionsPropagateToTheAwaiter) {
  int alive = 0;
  std::string caught;
  Task t = CatchesFrom(alive, caught);
  Done done;
  t.Start(done);
  EXPECT_EQ(caught, "deep");
  EXPECT_FALSE(done.error);
  EXPECT_EQ(alive, 0);
}

TEST(Task, AnUncaughtExceptionReachesTheTop) {
  int alive = 0;
  Task t = Rethrows(100, alive);
  Done done;
  t.Start(done);
  ASSERT_EQ(done.calls, 1);
  // Must hold before the next check, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(done.error);
  EXPECT_THROW(std::rethrow_exception(done.error), std::runtime_error);
  EXPECT_EQ(alive, 0);
}

TEST(Task, ResumesTheAwaiterWhenTheInnerTaskFinishesLater) {
  int alive = 0;
  std::vector<std::string> trace;
  Parked parked;
  Task t = WaitsFor(parked, alive, trace);
  Done done;
  t.Start(done);
  EXPECT_EQ(trace, std::vector<std::string>{"before"});
  EXPECT_EQ(done.calls, 0);
  // Stops the test here if nothing parked, because resuming a null handle is undefined.
  ASSERT_TRUE(parked.handle);
  parked.handle.resume();
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "after", "leaf"}));
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(alive, 0);
}

TEST(Task, TheDoneHookMayDestroyTheTask) {
  // The server destroys the task from inside TaskFinished.
  class Owner final : public detail::TaskDone {
   public:
    // The reset frees the Task while the resume that finished it is still on the call stack, so
    // code that calls this hook must not touch the task or its frame afterwards.
    void TaskFinished(std::exception_ptr) noexcept override { task.reset(); }
    std::unique_ptr<Task> task;
  };
  int alive = 0;
  std::vector<std::string> trace;
  Parked parked;
  Owner owner;
  owner.task = std::make_unique<Task>(WaitsFor(parked, alive, trace));
  owner.task->Start(owner);
  parked.handle.resume();
  EXPECT_EQ(owner.task, nullptr);
  EXPECT_EQ(alive, 0);
}

TEST(Task, AnEmptyTaskIsDoneAtOnce) {
  Task t;
  // Ready means that a co_await on an empty task goes straight on, with no coroutine to resume it
  // later.
  EXPECT_TRUE(t.await_ready());
  Done done;
  t.Start(done);
  EXPECT_EQ(done.calls, 1);
}

TEST(ResumeOnWorker, DoesNotSuspendOutsideAServer) {
  // This request was not made by a server, so there is no worker to move to. Had the await
  // suspended, nothing would resume the coroutine and both checks below would fail.
  Request r;
  std::vector<std::string> trace;
  Task t = [](Request& req, std::vector<std::string>& tr) -> Task {
    co_await ResumeOnWorker(req);
    tr.push_back("on");
  }(r, trace);
  Done done;
  t.Start(done);
  EXPECT_EQ(trace, std::vector<std::string>{"on"});
  EXPECT_EQ(done.calls, 1);
}

}  // namespace
}  // namespace http

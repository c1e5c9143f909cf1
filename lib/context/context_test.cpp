/*
 * Exercises cancellation, deadlines and value lookup on real threads and the real clock. Tests
 * that wait for a deadline block in WaitFor with a limit far above the timeout, so a slow machine
 * does not fail them, while deadlines that must not pass lie an hour or more away. The timer
 * thread is shared by the process and outlives each test, which is why the thread count is taken
 * only after that thread is known to run.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Threads of this process right now.
std::size_t ThreadCount() {
  std::size_t n = 0;
  // On Linux this directory has one entry per thread of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Context, BackgroundIsNeverDone) {
  auto bg = context::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = context::WithCancel(context::Context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  // A value node shares its parent's cancel state, so the grandchild is done as soon as the child
  // is, with no link of its own.
  auto grandchild = child.WithValue("k", 1);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());

  auto [other, cancel_other] = context::WithCancel(parent);
  // Stop callbacks run inside this call, so the other child can be checked right after it without
  // waiting.
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(errors::Is(*other.Err(), context::ErrCanceled));
  EXPECT_TRUE(other.StopToken().stop_requested());
  cancel_other();  // idempotent after the parent's cancel
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  // Registering a stop callback on an already stopped token runs it at once, so the child is done
  // before WithCancel returns.
  auto [child, cancel_child] = context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrDeadlineExceeded));
}

TEST(Context, NonPositiveTimeoutIsDoneAtOnce) {
  for (const std::chrono::nanoseconds timeout : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), timeout);
    ASSERT_TRUE(ctx.Done());
    EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrDeadlineExceeded));
  }
}

TEST(Context, TimeoutUnderDoneParentKeepsParentsError) {
  auto [parent, cancel_parent] = context::WithCancel(context::Context::Background());
  cancel_parent();
  // The parent link is made before the deadline is looked at, and the first error stored stays.
  auto [ctx, cancel] = context::WithTimeout(parent, 1h);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrCanceled));
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
  // Adding this timeout to the current time would overflow, so the deadline is clamped to the
  // largest time point.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrCanceled));
}

TEST(Context, EarlierDeadlineAddedLaterFiresFirst) {
  // The timer thread sleeps towards the far deadline; a nearer one must wake it.
  auto [far, cancel_far] = context::WithTimeout(context::Context::Background(), 1h);
  // This key sorts ahead of the far one, so adding it notifies the timer thread. Without that
  // wake-up the wait below would run into its 30 second limit.
  auto [near, cancel_near] = context::WithTimeout(context::Context::Background(), 1ms);
  EXPECT_TRUE(near.WaitFor(30s));
  EXPECT_TRUE(errors::Is(*near.Err(), context::ErrDeadlineExceeded));
  EXPECT_FALSE(far.Done());
}

TEST(Context, ManyTimeoutsShareOneThread) {
  constexpr int kTimeouts = 10000;
  {
    // Starts the shared timer thread, if no earlier test did.
    auto [warm, cancel] = context::WithTimeout(context::Context::Background(), 1h);
  }
  // The warm context is gone by now, but the timer thread stays, so it is part of this count.
  const std::size_t before = ThreadCount();
  std::vector<std::pair<context::Context, context::CancelFunc>> pending;
  pending.reserve(kTimeouts);
  for (int i = 0; i < kTimeouts; ++i) pending.push_back(context::WithTimeout(context::Context::Background(), 1h));
  EXPECT_EQ(ThreadCount(), before);
  for (auto& [ctx, cancel] : pending) {
    cancel();
    EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrCanceled));
  }
}

TEST(Context, ManyShortTimeoutsAllFire) {
  constexpr int kTimeouts = 10000;
  std::vector<std::pair<context::Context, context::CancelFunc>> pending;
  pending.reserve(kTimeouts);
  for (int i = 0; i < kTimeouts; ++i) {
    // Timeouts run from 0 to 999 microseconds, ten of each. The zero ones finish inside
    // WithTimeout; the others normally go through the queue.
    pending.push_back(context::WithTimeout(context::Context::Background(), std::chrono::microseconds(i % 1000)));
  }
  for (auto& [ctx, cancel] : pending) {
    ASSERT_TRUE(ctx.WaitFor(30s));
    EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrDeadlineExceeded));
  }
}

TEST(Context, ParentCancelledWhileTimeoutsAreMade) {
  // The parent's cancellation reaches a child while WithTimeout is still
  // building it: children are made until the parent is seen done, so the
  // cancel lands in the middle of one. Run under ThreadSanitizer this shows
  // any state a child writes after it is linked to its parent.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto [parent, cancel_parent] = context::WithCancel(context::Context::Background());
    std::atomic<bool> go{false};
    std::thread canceller([&go, c = cancel_parent] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      c();
    });
    std::vector<std::pair<context::Context, context::CancelFunc>> children;
    go.store(true, std::memory_order_release);
    while (!parent.Done()) children.push_back(context::WithTimeout(parent, 1h));
    // Done turns true before the parent's stop callbacks run, so the loop can end while children
    // are still being cancelled. Once the thread is joined, every callback has finished and the
    // children can be checked.
    canceller.join();
    for (auto& [child, cancel] : children) {
      ASSERT_TRUE(child.Done());
      EXPECT_TRUE(errors::Is(*child.Err(), context::ErrCanceled));
    }
  }
}

TEST(Context, CancelWakesWaiters) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread t([c = cancel] { c(); });
  // Either order of the two threads works: Wait tests the stored error before it sleeps, so a
  // cancel that came first is not missed.
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ValuesShadowOutwards) {
  auto a = context::Context::Background().WithValue("backendName", std::string("one"));
  auto b = a.WithValue("backendName", std::string("two")).WithValue("other", 3);
  ASSERT_NE(b.Value<std::string>("backendName"), nullptr);
  EXPECT_EQ(*b.Value<std::string>("backendName"), "two");
  EXPECT_EQ(*a.Value<std::string>("backendName"), "one");
  // The search stops at the nearest node with the key, and a type mismatch there gives nullptr
  // rather than a look further out.
  EXPECT_EQ(b.Value<int>("backendName"), nullptr);  // wrong type
  EXPECT_EQ(a.Value<int>("other"), nullptr);
}

}  // namespace

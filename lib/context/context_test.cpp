#include "context/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = context::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = context::WithCancel(context::Context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  auto grandchild = child.WithValue("k", 1);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());

  auto [other, cancel_other] = context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(errors::Is(*other.Err(), context::ErrCanceled));
  EXPECT_TRUE(other.StopToken().stop_requested());
  cancel_other();  // idempotent after the parent's cancel
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  auto [child, cancel_child] = context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::ErrDeadlineExceeded));
}

TEST(Context, CancelWakesWaiters) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread t([c = cancel] { c(); });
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
  EXPECT_EQ(b.Value<int>("backendName"), nullptr);  // wrong type
  EXPECT_EQ(a.Value<int>("other"), nullptr);
}

}  // namespace

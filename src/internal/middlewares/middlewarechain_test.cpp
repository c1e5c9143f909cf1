/*
 * Checks the nesting order by the text that tagging wrappers write around an inner handler, and
 * that an empty list adds no wrapper.
 */
#include "internal/middlewares/middlewarechain.hpp"

#include <string>

#include <gtest/gtest.h>

#include "http/testing.hpp"

namespace internal::middlewares {
namespace {

// Writes `tag` before and after the wrapped handler.
Middleware Tagging(std::string tag) {
  return [tag](http::HandlerPtr next) {
    // Both lambdas capture by copy, so the handler keeps its tag and next after Tagging has
    // returned.
    return http::MakeHandler([tag, next](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(tag + "(");
      next->ServeHTTP(w, r);
      (void)w.Write(")");
    });
  };
}

TEST(ChainTest, FirstListedIsOutermost) {
  auto h = Chain(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("h"); }),
                 {Tagging("a"), Tagging("b")});
  http::testing::ResponseRecorder w;
  http::Request r;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.Body(), "a(b(h))");
}

TEST(ChainTest, EmptyChainIsTheHandlerItself) {
  auto h = http::MakeHandler([](http::ResponseWriter&, http::Request&) {});
  // Compares the handles, not their behaviour: with nothing to iterate over, the argument itself
  // comes back.
  EXPECT_EQ(Chain(h, {}), h);
}

}  // namespace
}  // namespace internal::middlewares

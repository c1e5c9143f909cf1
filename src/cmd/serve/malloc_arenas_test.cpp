/*
 * Checks when the arena limit gives way to the operator's settings, and how it is computed from
 * the CPU count. The first test edits the process environment and really calls mallopt, so the
 * limit it requests outlasts the test.
 */
#include "cmd/serve/malloc_arenas.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace cmd::serve {
namespace {

// The operator's own limit, in either of glibc's spellings, is left alone.
TEST(BoundMallocArenas, SetsTheLimitUnlessTheOperatorChoseOne) {
  struct Case {
    const char* name;
    const char* arena_max;  // MALLOC_ARENA_MAX, null: unset
    const char* tunables;   // GLIBC_TUNABLES, null: unset
    bool want_set;
  };
  const Case cases[] = {
      {"nothing chosen", nullptr, nullptr, true},
      {"MALLOC_ARENA_MAX", "8", nullptr, false},
      {"tunable", nullptr, "glibc.malloc.arena_max=2", false},
      {"tunable among others", nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=16", false},
      {"other tunables only", nullptr, "glibc.malloc.tcache_count=0", true},
  };
  // Both variables are set or cleared for each row, so neither the previous row nor the caller's
  // environment leaks in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arena_max != nullptr) {
      ::setenv("MALLOC_ARENA_MAX", c.arena_max, 1);
    } else {
      ::unsetenv("MALLOC_ARENA_MAX");
    }
    if (c.tunables != nullptr) {
      ::setenv("GLIBC_TUNABLES", c.tunables, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    EXPECT_EQ(BoundMallocArenas(), c.want_set);
  }
  ::unsetenv("MALLOC_ARENA_MAX");
  ::unsetenv("GLIBC_TUNABLES");
}

TEST(MallocArenasFor, AQuarterOfTheCpusAndAtLeastFour) {
  // Pairs of CPUs and expected arenas: 15 / 4 gives 3, raised to 4; 20 / 4 gives 5, above the
  // minimum.
  const std::size_t cases[][2] = {{1, 4}, {2, 4}, {15, 4}, {16, 4}, {20, 5}, {64, 16}};
  for (const auto& c : cases) EXPECT_EQ(MallocArenasFor(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace cmd::serve

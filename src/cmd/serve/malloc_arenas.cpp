#include "cmd/serve/malloc_arenas.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cmd::serve {
namespace {

std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t MallocArenasFor(std::size_t cpus) { return std::max(kMinMallocArenas, cpus / 4); }

bool BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
    return false;
  }
  // glibc answers 1; an allocator that replaces glibc's (a sanitizer's, say)
  // may refuse, which leaves it as it was and is no error.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(MallocArenasFor(UsableCpus())));
  return true;
}

}  // namespace cmd::serve

#pragma once

// How many malloc arenas the serving process may use.

#include <cstddef>

namespace cmd::serve {

// glibc gives each thread that meets contention an arena of its own, up to
// eight per CPU; with dozens of handler threads that is dozens of heaps,
// each keeping freed memory of its own, so the resident set grows with the
// thread count rather than with the load (measured: 38-41 MiB after the
// load runs with glibc's default, 28 MiB with 2 or with 4 arenas, and no
// throughput difference the shared machine could show). Serving needs about
// one arena per I/O thread (a quarter of the CPUs, see http::ServerOptions),
// which run the inline handlers, and at least a few for the workers.
inline constexpr std::size_t kMinMallocArenas = 4;

// The arena limit for `cpus` usable CPUs: a quarter of them, at least
// kMinMallocArenas.
[[nodiscard]] std::size_t MallocArenasFor(std::size_t cpus);

// Limits glibc's malloc to MallocArenasFor(the CPUs in this process's
// affinity mask) arenas, unless the operator chose a limit
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES), which is
// left alone. Call before the serving threads start. Returns false when the
// operator's limit stands, true when this one was asked for.
bool BoundMallocArenas();

}  // namespace cmd::serve

#pragma once

// The process's own figures, read from procfs at each scrape, under the
// names Prometheus client libraries commonly use:
//
//   process_cpu_seconds_total       user and system CPU time (counter)
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_start_time_seconds      start time, seconds since the Unix epoch
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on open file descriptors
//   process_threads                 threads
//
// A figure that cannot be read (a file missing or in an unexpected shape)
// is left out of that scrape; collecting never fails.
//
// Thread-safety: Collect may run on any number of threads at once.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace metrics {

// The figures of /proc/<pid>/stat that the collector uses (see proc(5)).
struct ProcStat {
  double cpu_seconds = 0;  // utime + stime
  double start_seconds_after_boot = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double threads = 0;
};

// Parses the text of /proc/<pid>/stat; nullopt when it is not in that shape.
// `ticks_per_second` is sysconf(_SC_CLK_TCK), `page_bytes` the page size.
[[nodiscard]] std::optional<ProcStat> ParseProcStat(std::string_view text, double ticks_per_second, double page_bytes);
// The soft "Max open files" limit from the text of /proc/<pid>/limits
// ("unlimited" is nullopt too).
[[nodiscard]] std::optional<double> ParseMaxOpenFiles(std::string_view text);
// The "btime" line of /proc/stat: the boot time, seconds since the epoch.
[[nodiscard]] std::optional<double> ParseBootTime(std::string_view text);

class ProcessCollector final : public prometheus::Collectable {
 public:
  // `self` is the process's procfs directory, `proc` the procfs root (for
  // /proc/stat); tests point them at directories of their own.
  explicit ProcessCollector(std::filesystem::path self = "/proc/self", std::filesystem::path proc = "/proc");

  [[nodiscard]] std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::filesystem::path self_;
  const std::filesystem::path proc_;
  const double ticks_per_second_;
  const double page_bytes_;
};

}  // namespace metrics

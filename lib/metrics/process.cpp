/*
 * Turns procfs text into metric families. Collect reads the files anew at each scrape and hands
 * their text to parsers that return nullopt for a shape they don't expect; only figures that
 * parsed become families. The parsers open no files themselves, so they work on any string.
 * Between scrapes the collector keeps just its two paths and two sysconf values, all fixed at
 * construction.
 */
#include "metrics/process.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace metrics {

namespace {

// Reads until the stream ends and asks for no size first, because procfs files commonly report a
// size of 0. An empty file gives an empty string, which the parsers then refuse.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Accepts a word only when all of it is a number: "2x0" stops at the x and gives nullopt, and
// "unlimited" fails at once.
std::optional<double> ParseNumber(std::string_view word) {
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The blank-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  // The views point into `text`, so they are good only as long as its buffer lives.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // After trailing blanks start equals the end of the text, and this check keeps an empty word
    // out.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Builds a family with one sample without labels. The value must go into the member that matches
// the type; every type but Counter is stored as a gauge here.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily mf{std::move(name), std::move(help), type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  mf.metric.push_back(std::move(m));
  return mf;
}

std::optional<double> CountEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives nullopt, so the figure is left out and not reported as
  // 0.
  if (ec) return std::nullopt;
  double n = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  // Counting the iterator's own descriptor, as other clients do.
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text, double ticks_per_second, double page_bytes) {
  // The command name is in parentheses and may hold blanks and parentheses
  // itself: the fields start after the last ")".
  const auto close = text.rfind(')');
  // The tick rate is a divisor below, and sysconf returns -1 on failure, so only a positive rate
  // is accepted.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  const auto words = Words(text.substr(close + 1));
  // words[0] is field 3 (state); field n is words[n - 3].
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kThreads = 20 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                        kRss = 24 - 3;
  // kRss is the highest index used, 21, so 22 words are enough to keep every lookup below in
  // range. Further fields are ignored.
  if (words.size() <= kRss) return std::nullopt;
  const auto utime = ParseNumber(words[kUtime]);
  const auto stime = ParseNumber(words[kStime]);
  const auto threads = ParseNumber(words[kThreads]);
  const auto start = ParseNumber(words[kStart]);
  const auto vsize = ParseNumber(words[kVsize]);
  const auto rss = ParseNumber(words[kRss]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  // The times are in clock ticks and rss is in pages, so both are converted; vsize is in bytes
  // already.
  return ProcStat{
      .cpu_seconds = (*utime + *stime) / ticks_per_second,
      .start_seconds_after_boot = *start / ticks_per_second,
      .virtual_bytes = *vsize,
      .resident_bytes = *rss * page_bytes,
      .threads = *threads,
  };
}

std::optional<double> ParseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kKey = "Max open files";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Steps over the newline. After a last line without one, this lands past the end of the text
    // and stops the loop.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    const auto words = Words(line.substr(kKey.size()));
    if (words.empty()) return std::nullopt;
    // The soft limit comes first after the key, then the hard limit and the unit.
    return ParseNumber(words[0]);
  }
  return std::nullopt;
}

std::optional<double> ParseBootTime(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto words = Words(text.substr(at, end - at));
    at = end + 1;
    // The first two-word line that starts with btime decides, even if its value does not parse.
    if (words.size() == 2 && words[0] == "btime") return ParseNumber(words[1]);
  }
  return std::nullopt;
}

// Tick rate and page size stay the same while the process runs, so they are asked for once.
ProcessCollector::ProcessCollector(std::filesystem::path self, std::filesystem::path proc)
    : self_(std::move(self)),
      proc_(std::move(proc)),
      ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      page_bytes_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const auto stat_text = ReadSmallFile(self_ / "stat");
  const auto stat = stat_text ? ParseProcStat(*stat_text, ticks_per_second_, page_bytes_) : std::nullopt;
  if (stat) {
    out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter, stat->cpu_seconds));
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                      stat->resident_bytes));
    out.push_back(
        One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, stat->virtual_bytes));
    // The start time needs both stat files: with btime 1700000000 and a start 10 s after boot it
    // is 1700000010. Without the boot time only this figure is dropped.
    const auto boot_text = ReadSmallFile(proc_ / "stat");
    if (const auto boot = boot_text ? ParseBootTime(*boot_text) : std::nullopt) {
      out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::Gauge, *boot + stat->start_seconds_after_boot));
    }
  }
  // Descriptors and limits do not depend on stat, so they are reported even when it could not be
  // parsed.
  if (const auto fds = CountEntries(self_ / "fd")) {
    out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  const auto limits_text = ReadSmallFile(self_ / "limits");
  if (const auto max = limits_text ? ParseMaxOpenFiles(*limits_text) : std::nullopt) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, *max));
  }
  if (stat) {
    out.push_back(One("process_threads", "Number of OS threads in the process.", MetricType::Gauge, stat->threads));
  }
  return out;
}

}  // namespace metrics

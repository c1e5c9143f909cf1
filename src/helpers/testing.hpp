#pragma once

// Reading captured log lines back in tests of the HTTP front end. Test-only.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logger/test_fakes.hpp"

namespace helpers::testing {

struct LogEntry {
  std::string level;    // "INFO", "ERROR", ... (colour codes removed)
  std::string message;  // the message field, without the stack trace

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Splits each captured write "time<TAB>level<TAB>caller<TAB>message\n[stack]".
inline std::vector<LogEntry> Entries(const logger::testing::MemorySink& sink) {
  std::vector<LogEntry> entries;
  for (const std::string& line : sink.Writes()) {
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = line.find('\t', t1 + 1);
    const std::size_t t3 = line.find('\t', t2 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos || t3 == std::string::npos) continue;
    std::string level;
    bool in_escape = false;
    for (char c : std::string_view(line).substr(t1 + 1, t2 - t1 - 1)) {
      if (c == '\x1b') {
        in_escape = true;
      } else if (in_escape) {
        in_escape = c != 'm';
      } else {
        level += c;
      }
    }
    entries.push_back({level, line.substr(t3 + 1, line.find('\n', t3) - t3 - 1)});
  }
  return entries;
}

// The messages of the entries at `level`.
inline std::vector<std::string> Messages(const logger::testing::MemorySink& sink, std::string_view level) {
  std::vector<std::string> out;
  for (auto& e : Entries(sink)) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hbg-front-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

  // Writes `content` to `relative`, creating the directories on the way.
  void Write(const std::filesystem::path& relative, std::string_view content) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace helpers::testing

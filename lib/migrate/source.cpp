/*
 * Indexes a directory of migration files by version and reads their scripts on demand. Open lists
 * the directory, sorts the names, passes each through ParseFileName and enters the matches in
 * versions_, an ordered map from version to up and down file names. The sequence lookups answer
 * from that map without touching the disk, while Read opens the named file anew on each call. A
 * file added after Open is therefore not seen, and one removed since then fails in Read.
 */
#include "migrate/source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "migrate/path_error.hpp"

namespace migrate {
namespace {

constexpr std::string_view kScheme = "file://";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error NotExist(std::string_view op) { return NewPathError(op, ".", ErrNotExist); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<FileName> ParseFileName(std::string_view name) {
  // A regular-expression '.' does not match a line feed, so a name holding
  // one never matches the whole pattern.
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t digits = 0;
  while (digits < name.size() && IsDigit(name[digits])) ++digits;
  // The underscore has to follow the digits directly: "12_a.up.sql" has two digits and '_' at
  // index 2, while "1x_a.up.sql" stops at 'x' and is no migration.
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;

  // The title is greedy: the last ".up." or ".down." decides the direction.
  const std::string_view rest = name.substr(digits + 1);
  // Scanning from the right meets the last direction word first. In "4_a.up.b.down.c" rest is
  // "a.up.b.down.c": the dot at 11 has tail "c" and is passed over, the dot at 6 has tail "down.c"
  // and matches, which leaves title "a.up.b" and extension "c".
  for (std::size_t i = rest.size(); i-- > 0;) {
    if (rest[i] != '.') continue;
    const std::string_view tail = rest.substr(i + 1);
    std::size_t word = 0;
    Direction direction;
    if (tail.starts_with("up.")) {
      word = 2, direction = Direction::kUp;
    } else if (tail.starts_with("down.")) {
      word = 4, direction = Direction::kDown;
    } else {
      continue;
    }
    FileName parsed;
    const char* first = name.data();
    const auto [ptr, ec] = std::from_chars(first, first + digits, parsed.version, 10);
    if (ec != std::errc() || ptr != first + digits) return std::nullopt;  // does not fit 64 bits
    parsed.title = std::string(rest.substr(0, i));
    parsed.direction = direction;
    // Skips the direction word and its dot, so "up.sql" gives "sql" and "up." gives an empty
    // extension.
    parsed.extension = std::string(tail.substr(word + 1));
    return parsed;
  }
  return std::nullopt;
}

errors::Result<FileSource> FileSource::Open(std::string_view url) {
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) {
    return errors::Fail(errors::Errorf("unsupported migration source {}", errors::Quote(url)));
  }
  FileSource source;
  std::error_code ec;
  source.dir_ = std::filesystem::absolute(std::filesystem::path(url.substr(kScheme.size())), ec);
  if (ec) return errors::Fail(NewPathError("open", ".", SystemError(ec.value())));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(source.dir_.c_str()));
  if (!dir) return errors::Fail(NewPathError("open", ".", SystemError(errno)));

  // Entries that are (or lead to) directories are skipped; everything else
  // counts, so a dangling link still claims its version and fails on read.
  std::vector<std::string> names;
  // The descriptor belongs to the DIR stream and is closed with it, so it must not be closed
  // separately.
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return errors::Fail(NewPathError("readdir", ".", SystemError(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // With flag 0 fstatat follows symbolic links, so a link to a directory is skipped too; a
    // failed call keeps the entry.
    if (::fstatat(dfd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  // Duplicates are reported by the later name in byte order, whatever order
  // the directory lists its entries in.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::optional<FileName> parsed = ParseFileName(name);
    if (!parsed) continue;
    // The subscript creates the entry on first sight. The name then either fills a slot or makes
    // Open fail, so no indexed version is left without a file.
    Files& files = source.versions_[parsed->version];
    std::optional<std::string>& slot = parsed->direction == Direction::kUp ? files.up : files.down;
    if (slot) return errors::Fail(errors::Errorf("duplicate migration file: {}", name));
    slot = name;
  }
  return source;
}

errors::Result<std::uint64_t> FileSource::First() const {
  if (versions_.empty()) return errors::Fail(NotExist("first"));
  return versions_.begin()->first;
}

errors::Result<std::uint64_t> FileSource::Prev(std::uint64_t version) const {
  const auto it = versions_.find(version);
  if (it == versions_.end() || it == versions_.begin()) {
    return errors::Fail(NotExist(fmt::format("prev for version {}", version)));
  }
  return std::prev(it)->first;
}

errors::Result<std::uint64_t> FileSource::Next(std::uint64_t version) const {
  const auto it = versions_.find(version);
  // The end check has to come first, since advancing an end iterator is undefined. An unknown
  // version fails like the last one; no nearest neighbour is looked up.
  if (it == versions_.end() || std::next(it) == versions_.end()) {
    return errors::Fail(NotExist(fmt::format("next for version {}", version)));
  }
  return std::next(it)->first;
}

bool FileSource::Has(std::uint64_t version) const { return versions_.contains(version); }

bool FileSource::HasFile(std::uint64_t version, Direction direction) const {
  const auto it = versions_.find(version);
  if (it == versions_.end()) return false;
  return direction == Direction::kUp ? it->second.up.has_value() : it->second.down.has_value();
}

errors::Result<Script> FileSource::ReadScript(std::uint64_t version, Direction direction) const {
  auto text = Read(version, direction);
  if (!text) return errors::Fail(std::move(text).error());
  Script script{.text = std::move(*text), .statements = {}};
  // This is a copy, because text and statements both keep the script.
  script.statements.push_back(script.text);
  return script;
}

errors::Result<std::string> FileSource::Read(std::uint64_t version, Direction direction) const {
  const std::string_view word = direction == Direction::kUp ? "up" : "down";
  const auto it = versions_.find(version);
  const std::optional<std::string>* name = nullptr;
  if (it != versions_.end()) name = direction == Direction::kUp ? &it->second.up : &it->second.down;
  // The pointer is null for an unknown version and points to an empty optional for a missing
  // direction; both end in the same error.
  if (name == nullptr || !name->has_value()) {
    return errors::Fail(NotExist(fmt::format("read {} for version {}", word, version)));
  }

  const std::string& file = **name;
  Fd fd{::open((dir_ / file).c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return errors::Fail(NewPathError("open", file, SystemError(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before it has delivered a byte, so the call is simply
      // repeated.
      if (errno == EINTR) continue;
      return errors::Fail(NewPathError("read", file, SystemError(errno)));
    }
    if (n == 0) break;
    // read may deliver less than the buffer holds, so exactly n bytes are added and only a count
    // of 0 ends the loop.
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace migrate

#include "http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/body_file.hpp"
#include "http/date.hpp"
#include "http/header.hpp"
#include "http/internal/fd_cache.hpp"
#include "http/mime.hpp"
#include "http/range.hpp"
#include "http/responses.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace http {
namespace {

// Bytes of a directory listing buffered per Write.
constexpr std::size_t kChunkSize = 32 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

enum class Cond { kNone, kTrue, kFalse };

// Splits one entity tag (W/"x" or "x") off the front of `s`; an empty tag
// when `s` does not start with a valid one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: `on_tag` returns true to stop with a match.
template <class F>
std::optional<bool> ScanTags(std::string_view list, F on_tag) {
  while (true) {
    list = TrimOWS(list);
    if (list.empty()) return std::nullopt;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return std::nullopt;
    if (on_tag(tag)) return true;
    list = rest;
  }
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  auto matched = ScanTags(im, [&](std::string_view tag) { return StrongMatch(tag, etag); });
  return matched.value_or(false) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  auto matched = ScanTags(inm, [&](std::string_view tag) { return WeakMatch(tag, etag); });
  return matched.value_or(false) ? Cond::kFalse : Cond::kTrue;
}

bool IsZeroTime(TimePoint t) { return t.time_since_epoch().count() == 0; }

TimePoint TruncateToSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

Cond CheckIfUnmodifiedSince(const Request& r, TimePoint modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return TruncateToSeconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, TimePoint modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return TruncateToSeconds(modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, TimePoint modtime) {
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return StrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  // A date only validates when it is exactly the modification time.
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return *t == TruncateToSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void SetLastModified(ResponseWriter& w, TimePoint modtime) {
  if (!IsZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

struct Preconditions {
  bool done = false;
  std::string range;  // the Range field to honour, "" for none
};

// The order of evaluation of RFC 9110 section 13.2.2.
Preconditions CheckPreconditions(ResponseWriter& w, const Request& r, TimePoint modtime) {
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return {true, {}};
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return {true, {}};
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return {true, {}};
      }
      break;
    case Cond::kTrue:
      break;
  }
  // Range handling is defined for GET only.
  if (r.method != "GET") return {};
  std::string range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return {false, std::move(range)};
}

TimePoint ModTime(const struct stat& st) {
  using namespace std::chrono;
  return TimePoint(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The last element of a slash-separated path ("." for "", "/" for "///").
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string new_path) {
  if (!r.url.raw_query.empty()) {
    new_path.push_back('?');
    new_path += r.url.raw_query;
  }
  w.Header().Set("Location", new_path);
  w.WriteHeader(kStatusMovedPermanently);
}

void ErrorFromErrno(ResponseWriter& w, int err) {
  if (err == ENOENT) {
    Error(w, "404 page not found", kStatusNotFound);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", kStatusForbidden);
  } else {
    Error(w, "500 Internal Server Error", kStatusInternalServerError);
  }
}

// "/srv/a.txt/b" fails with ENOTDIR; when some prefix of the path is a plain
// file the honest answer is "not found", not a server error.
int MapOpenError(int err, const std::string& full) {
  if (err == ENOENT || err == EACCES || err == EPERM) return err;
  for (std::size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
    struct stat st {};
    if (::stat(full.substr(0, pos).c_str(), &st) != 0) return err;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  return err;
}

// Whether the file open as `fd` lies inside the directory `root`, judged by
// the path the kernel holds for the descriptor (not the path asked for), so
// nothing can be swapped between the check and the read.
bool OpenedBeneath(int fd, const std::string& root) {
  char* root_real = ::realpath(root.c_str(), nullptr);
  if (root_real == nullptr) return false;
  const std::string base(root_real);
  std::free(root_real);
  char* file_real = ::realpath(fmt::format("/proc/self/fd/{}", fd).c_str(), nullptr);
  if (file_real == nullptr) return false;  // cannot tell: refuse
  const std::string file(file_real);
  std::free(file_real);
  if (base == "/") return true;
  return file == base || (file.starts_with(base) && file[base.size()] == '/');
}

// Opens `name` (cleaned, starting with '/') below `root` read-only; returns the
// descriptor or -errno. Symbolic links are followed only while they stay
// below the root: what resolves outside it answers ENOENT, as if it were not
// there. `full` is root and name joined, for error mapping.
int OpenFile(const std::string& root, const std::string& name, const std::string& full) {
  if (full.find('\0') != std::string::npos) return -EINVAL;
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return -MapOpenError(errno, full);
  const Fd root_guard(root_fd);
  const std::size_t first = name.find_first_not_of('/');
  const std::string relative = first == std::string::npos ? std::string(".") : name.substr(first);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel refuses every step out of the root: "..", absolute links and
  // links that climb out of it.
  how.resolve = RESOLVE_BENEATH;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    break;
  }
  const int err = errno;
  // EXDEV: the walk left the root, maybe only on the way to a place inside
  // it (an absolute link to a file of the root). ENOSYS, EPERM, E2BIG: no
  // openat2 here (old kernel, or a sandbox that filters it). Either way,
  // open the usual way and judge where the descriptor landed.
  if (err != EXDEV && err != ENOSYS && err != EPERM && err != E2BIG) return -MapOpenError(err, full);
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -MapOpenError(errno, full);
  if (!OpenedBeneath(fd, root)) {
    ::close(fd);
    return -ENOENT;
  }
  return fd;
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xFF));
  return out;
}

std::string PartHeader(const std::string& boundary, bool first, const ByteRange& ra, std::string_view ctype,
                       std::int64_t size) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                     ra.ContentRange(size), ctype);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, TimePoint modtime,
                  const BodyFilePtr& file, std::int64_t size) {
  SetLastModified(w, modtime);
  Preconditions pre = CheckPreconditions(w, r, modtime);
  if (pre.done) return;

  int code = kStatusOK;
  Header& h = w.Header();
  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      std::array<char, kSniffLen> head{};
      ssize_t n = ::pread(file->fd(), head.data(), head.size(), 0);
      ctype = DetectContentType(std::string_view(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = h.Get("Content-Type");
  }

  auto parsed = ParseRange(pre.range, size);
  if (!parsed) {
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    Error(w, parsed.error().Text(), kStatusRequestedRangeNotSatisfiable);
    return;
  }
  std::vector<ByteRange> ranges = std::move(*parsed);
  std::int64_t total = 0;
  for (const ByteRange& ra : ranges) total += ra.length;
  // Ranges adding up to more than the file are a dumb client or an attack:
  // send the file once instead.
  if (total > size) ranges.clear();

  std::int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    code = kStatusPartialContent;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = RandomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      send_size += static_cast<std::int64_t>(PartHeader(boundary, i == 0, ranges[i], ctype, size).size());
      send_size += ranges[i].length;
    }
    send_size += static_cast<std::int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    code = kStatusPartialContent;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  // A compressing wrapper changes the length; let it say.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // Stops early when the file ends or the client is gone.
  if (ranges.size() <= 1) {
    (void)w.WriteFile(file, ranges.empty() ? 0 : ranges[0].start, send_size);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(PartHeader(boundary, i == 0, ranges[i], ctype, size)).error) return;
    (void)w.WriteFile(file, ranges[i].start, ranges[i].length);
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

// Opens `name` below `root` as OpenFile does, with its stat, or takes the
// descriptor from the cache while the path still names the same file.
// Returns 0, or -errno when opening or the fstat fails.
int OpenServed(const std::string& root, const std::string& name, const std::string& full, BodyFilePtr& file,
               struct stat& st) {
  internal::FdCache& cache = internal::FdCache::Shared();
  // Neither part holds a NUL (OpenFile refuses such names): the key is one.
  std::string key = root;
  key.push_back('\0');
  key += full;
  const bool cacheable = full.find('\0') == std::string::npos;
  if (cacheable && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (BodyFilePtr hit = cache.Find(key, st)) {
      file = std::move(hit);
      return 0;
    }
  }
  const int opened = OpenFile(root, name, full);
  if (opened < 0) return opened;
  file = std::make_shared<const BodyFile>(opened);
  if (::fstat(file->fd(), &st) != 0) return -errno;
  if (cacheable) cache.Put(key, file, st);
  return 0;
}

struct DirEntry {
  std::string name;
  bool dir = false;
};

void DirList(ResponseWriter& w, const Request& r, int fd) {
  int dup_fd = ::dup(fd);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    int err = errno;
    if (dup_fd >= 0) ::close(dup_fd);
    r.LogError(fmt::format("http: error reading directory: {}", std::strerror(err)));
    Error(w, "Error reading directory", kStatusInternalServerError);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        r.LogError(fmt::format("http: error reading directory: {}", std::strerror(errno)));
        Error(w, "Error reading directory", kStatusInternalServerError);
        return;
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.dir ? e.name + "/" : e.name;
    URL link;
    link.path = name;
    // The link is also HTML-escaped: path escaping leaves '&' as it is.
    out += fmt::format("<a href=\"{}\">{}</a>\n", HTMLEscape(link.String()), HTMLEscape(name));
    if (out.size() >= kChunkSize) {
      if (w.Write(out).error) return;
      out.clear();
    }
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

class FileHandler final : public Handler {
 public:
  explicit FileHandler(std::string root) : root_(root.empty() ? std::string(".") : std::move(root)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string upath = r.url.path;
    if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
    ServeFile(w, r, upath, CleanPath(upath));
  }

 private:
  void ServeFile(ResponseWriter& w, const Request& r, const std::string& upath, const std::string& name) const {
    constexpr std::string_view kIndexPage = "/index.html";
    // Relative, so that it stays right behind a prefix remover.
    if (upath.ends_with(kIndexPage)) {
      LocalRedirect(w, r, "./");
      return;
    }
    const std::string full = CleanPath(root_ + "/" + name);
    BodyFilePtr file;
    struct stat st {};
    if (const int opened = OpenServed(root_, name, full, file, st); opened < 0) {
      ErrorFromErrno(w, -opened);
      return;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && !upath.ends_with('/')) {
      LocalRedirect(w, r, PathBase(upath) + "/");
      return;
    }
    if (!is_dir && upath.ends_with('/')) {
      std::string base = PathBase(upath);
      if (base == "/" || base == ".") base.clear();
      LocalRedirect(w, r, "../" + base);
      return;
    }
    std::string served_name = name;
    if (is_dir) {
      std::string index_path = full;
      if (!index_path.ends_with('/')) index_path.push_back('/');
      index_path += "index.html";
      std::string index_name = name;
      if (!index_name.ends_with('/')) index_name.push_back('/');
      index_name += "index.html";
      BodyFilePtr index_file;
      struct stat index_st {};
      if (OpenServed(root_, index_name, index_path, index_file, index_st) == 0 && !S_ISDIR(index_st.st_mode)) {
        file = std::move(index_file);
        st = index_st;
        served_name = "index.html";
      } else {
        TimePoint modtime = ModTime(st);
        if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
          WriteNotModified(w);
          return;
        }
        SetLastModified(w, modtime);
        DirList(w, r, file->fd());
        return;
      }
    }
    ServeContent(w, r, PathBase(served_name), ModTime(st), file, static_cast<std::int64_t>(st.st_size));
  }

  std::string root_;
};

}  // namespace

HandlerPtr FileServer(std::string root) { return std::make_shared<FileHandler>(std::move(root)); }

}  // namespace http

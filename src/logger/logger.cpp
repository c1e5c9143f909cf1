#include "logger/logger.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <boost/stacktrace.hpp>

#include "locks/mutex.hpp"
#include "logger/attrs.hpp"
#include "logger/core.hpp"
#include "logger/frame_cache.hpp"

namespace logger {

namespace detail {

namespace {

constexpr std::size_t kMaxFrames = 64;
// A thread keeps its line buffer between entries unless an entry made it
// larger than this (a huge message should not pin memory forever).
constexpr std::size_t kMaxPooledCapacity = 64 * 1024;

struct Pool {
  std::string buffer;
  bool busy = false;
};

Pool& ThreadPool() noexcept {
  thread_local Pool pool;
  return pool;
}

// Installed cores stay alive until the process ends: an entry may still be
// in flight through a core that a later Init replaced, and the process may
// still log while it exits.
std::atomic<Core*> g_current{nullptr};
locks::Mutex g_installed_mu;
std::vector<std::shared_ptr<Core>>& Installed() REQUIRES(g_installed_mu) {
  static auto* installed = new std::vector<std::shared_ptr<Core>>();
  return *installed;
}

std::shared_ptr<Core>& PreInitCore() noexcept {
  static auto* core = new std::shared_ptr<Core>(
      std::make_shared<Core>(config::LevelCell(), StandardOutput(), StandardError(), SystemClock()));
  return *core;
}

// Symbol lookup shares one libbacktrace state (built on first use, never
// freed), which is not safe for concurrent use.
locks::Mutex g_symbolise_mu;

// Frames already symbolised, by return address. Looking a frame up in the
// debug information costs tens of microseconds and a process logs errors
// from a small set of call sites, so after the first entry from a site its
// trace is put together from the cache without any lock. At most 2048 frames
// of at most 2 KiB each (typically a few hundred bytes; longer names are
// symbolised every time), so never more than 4 MiB; never destroyed (entries
// may be written while the process exits).
constexpr std::size_t kCachedFrames = 2048;
constexpr std::size_t kMaxCachedText = 2048;
FrameCache& Frames() noexcept {
  static auto* cache = new FrameCache(kCachedFrames);
  return *cache;
}

// "<function>\n\t<file>:<line>" of the frame whose return address is `address`.
std::string Symbolise(const void* address) {
  // A return address points after the call; look up the call itself.
  const boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
  locks::MutexLock lock(g_symbolise_mu);
  std::string text = frame.name();
  if (text.empty()) text = "??";
  text += "\n\t";
  const std::string file = frame.source_file();
  text += file.empty() ? std::string_view("??") : std::string_view(file);
  text += ':';
  text += std::to_string(frame.source_line());
  return text;
}

void AppendStack(std::string& out, const Stack& stack) {
  FrameCache& cache = Frames();
  bool first = true;
  for (const void* address : stack.frames) {
    if (!first) out += '\n';
    first = false;
    if (const std::string* cached = cache.Find(address)) {
      out += *cached;
      continue;
    }
    const std::string text = Symbolise(address);
    if (text.size() <= kMaxCachedText) cache.Insert(address, text);
    out += text;
  }
}

// `"key"<colon>value` of one field of a *w entry.
void AppendField(std::string& out, const Field& field, std::string_view colon) {
  AppendJSONString(out, field.key);
  out += colon;
  switch (field.kind) {
    case Field::Kind::kText:
      AppendJSONString(out, field.text);
      break;
    case Field::Kind::kInt: {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, field.integer);
      out.append(digits, end);
      break;
    }
    case Field::Kind::kFloat:
      AppendDouble(out, field.real);
      break;
  }
}

}  // namespace

void Core::WriteLine(config::Level level, Clock::Time time, std::string_view line) const noexcept {
  try {
    const errors::Status written = out_->Write(line);
    if (level > config::Level::kError) out_->Flush();
    if (!written) {
      std::string report;
      AppendTime(report, time, clock_->UtcOffset(time));
      report += " write error: ";
      report += written.error().Text();
      report += '\n';
      WriteInternal(report);
    }
  } catch (...) {
    // Out of memory while reporting: the entry is lost, the caller goes on.
  }
}

void Core::WriteInternal(std::string_view line) const noexcept {
  try {
    (void)errors_->Write(line);
    errors_->Flush();
  } catch (...) {
  }
}

errors::Result<std::shared_ptr<Core>> NewCore(const config::LevelCell* level, Options options) {
  if (level == nullptr) return errors::Fail(errors::New("missing Level"));
  if (!options.out) options.out = StandardOutput();
  if (!options.errors) options.errors = StandardError();
  if (!options.clock) options.clock = SystemClock();
  return std::make_shared<Core>(*level, std::move(options.out), std::move(options.errors), std::move(options.clock),
                                options.format);
}

Core& CurrentCore() noexcept {
  if (Core* core = g_current.load(std::memory_order_acquire)) return *core;
  return *PreInitCore();
}

std::shared_ptr<Core> CurrentCoreShared() noexcept {
  if (Core* core = g_current.load(std::memory_order_acquire)) {
    locks::MutexLock lock(g_installed_mu);
    for (const auto& installed : Installed()) {
      if (installed.get() == core) return installed;
    }
  }
  return PreInitCore();
}

Stack CaptureStack() noexcept {
  Stack stack;
  try {
    // Skip this function: the first frame is the logging call site.
    const boost::stacktrace::stacktrace trace(1, kMaxFrames);
    stack.frames.reserve(trace.size());
    for (const auto& frame : trace) stack.frames.push_back(frame.address());
  } catch (...) {
    stack.frames.clear();
  }
  return stack;
}

LineBuffer::LineBuffer() noexcept {
  Pool& pool = ThreadPool();
  pooled_ = !pool.busy;
  if (pooled_) {
    pool.busy = true;
    pool.buffer.clear();
    buf_ = &pool.buffer;
  } else {
    buf_ = &own_;
  }
}

LineBuffer::~LineBuffer() {
  if (!pooled_) return;
  Pool& pool = ThreadPool();
  if (pool.buffer.capacity() > kMaxPooledCapacity) std::string().swap(pool.buffer);
  pool.busy = false;
}

Entry::Entry(config::Level level, const std::source_location& location, Stack stack) noexcept
    : core_(CurrentCore()), level_(level), json_(core_.Format() == config::LogFormat::kJSON), stack_(std::move(stack)) {
  try {
    time_ = core_.GetClock().Now();
    std::string& line = line_.Get();
    if (json_) {
      AppendJSONLineStart(line, time_, level);
      line += R"(,"caller":")";
    } else {
      AppendTime(line, time_, core_.GetClock().UtcOffset(time_));
      line += '\t';
      AppendColouredLevel(line, level);
      line += '\t';
    }
    const std::size_t caller = line.size();
    const std::string_view file = location.file_name();
    if (file.empty()) {
      std::string report;
      AppendTime(report, time_, std::chrono::seconds(0));
      report += " Logger.check error: failed to get caller\n";
      core_.WriteInternal(report);
      line += "undefined";
    } else {
      AppendCaller(line, file, location.line());
    }
    if (json_) {
      QuoteTail(line, caller);
      line += R"(,"msg":")";
    } else {
      line += '\t';
    }
    message_start_ = line.size();
  } catch (...) {
    message_start_ = line_.Get().size();
  }
}

void Entry::MessageFailed(std::string_view what) noexcept {
  try {
    std::string& line = line_.Get();
    line.resize(message_start_);
    line += "[log message failed: ";
    line += what;
    line += ']';
  } catch (...) {
  }
}

void Entry::Write(Fields fields) noexcept {
  try {
    std::string& line = line_.Get();
    if (json_) {
      QuoteTail(line, message_start_);
      for (const Field& field : fields) {
        line += ',';
        AppendField(line, field, ":");
      }
      if (!stack_.frames.empty()) {
        std::string trace;
        AppendStack(trace, stack_);
        line += R"(,"stacktrace":)";
        AppendJSONString(line, trace);
      }
      line += "}\n";
    } else {
      if (fields.size() != 0) {
        line += "\t{";
        bool first = true;
        for (const Field& field : fields) {
          if (!first) line += ", ";
          first = false;
          AppendField(line, field, ": ");
        }
        line += '}';
      }
      if (!stack_.frames.empty()) {
        line += '\n';
        AppendStack(line, stack_);
      }
      line += '\n';
    }
  } catch (...) {
    // Write what we have; a line cut short beats a lost one.
  }
  core_.WriteLine(level_, time_, line_.Get());
}

void PrintText(config::Level level, Stack stack, const std::source_location& location, std::string_view text) noexcept {
  Entry entry(level, location, std::move(stack));
  try {
    entry.Message() += text;
  } catch (...) {
    entry.MessageFailed("out of memory");
  }
  entry.Write();
}

void PrintFields(config::Level level, Stack stack, const std::source_location& location, std::string_view text,
                 Fields fields) noexcept {
  Entry entry(level, location, std::move(stack));
  try {
    entry.Message() += text;
  } catch (...) {
    entry.MessageFailed("out of memory");
  }
  entry.Write(fields);
}

void ExitFatal() noexcept { std::_Exit(1); }

}  // namespace detail

void Init(const config::LevelCell* level, Options options) {
  const std::shared_ptr<Sink> internal = options.errors ? options.errors : StandardError();
  auto core = detail::NewCore(level, std::move(options));
  if (!core) {
    (void)internal->Write("failed to init logger: " + core.error().Text() + "\n");
    internal->Flush();
    std::_Exit(1);
  }
  {
    locks::MutexLock lock(detail::g_installed_mu);
    detail::Installed().push_back(*core);
  }
  L.level_ = &(*core)->LevelCell().Raw();
  L.format_ = (*core)->Format();
  detail::g_current.store(core->get(), std::memory_order_release);
}

void Init(const config::LevelCell& level, Options options) { Init(&level, std::move(options)); }

}  // namespace logger

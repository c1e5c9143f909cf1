#pragma once

// The output core shared by L and the log bridges: the level filter, the
// outputs and the clock. Private to the logger module.

#include <memory>
#include <string_view>

#include "config/level.hpp"
#include "config/log_format.hpp"
#include "errors/errors.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace logger::detail {

// Immutable after construction; safe for concurrent use (each sink keeps its
// writes whole).
class Core {
 public:
  Core(config::LevelCell level, std::shared_ptr<Sink> out, std::shared_ptr<Sink> errors,
       std::shared_ptr<const Clock> clock, config::LogFormat format = config::LogFormat::kConsole)
      : level_(std::move(level)),
        out_(std::move(out)),
        errors_(std::move(errors)),
        clock_(std::move(clock)),
        format_(format) {}

  // Whether an entry at `level` passes the filter (dpanic and above always do).
  [[nodiscard]] bool Enabled(config::Level level) const noexcept {
    return level >= config::Level::kDPanic || static_cast<int>(level) >= level_.Raw().load(std::memory_order_relaxed);
  }
  [[nodiscard]] const config::LevelCell& LevelCell() const noexcept { return level_; }
  [[nodiscard]] const Clock& GetClock() const noexcept { return *clock_; }
  [[nodiscard]] config::LogFormat Format() const noexcept { return format_; }

  // Writes a finished line (line feed included) in one Write, flushes the
  // entry output above error level, and on a failed write puts
  // "<time> write error: <cause>" on the internal-error output.
  void WriteLine(config::Level level, Clock::Time time, std::string_view line) const noexcept;

  // Writes a finished line to the internal-error output and flushes it;
  // failures are ignored (there is nowhere left to report them).
  void WriteInternal(std::string_view line) const noexcept;

 private:
  const config::LevelCell level_;
  const std::shared_ptr<Sink> out_;
  const std::shared_ptr<Sink> errors_;
  const std::shared_ptr<const Clock> clock_;
  const config::LogFormat format_;
};

// A core over `level` and `options` (defaults filled in); "missing Level"
// when `level` is null.
[[nodiscard]] errors::Result<std::shared_ptr<Core>> NewCore(const config::LevelCell* level, Options options);

// The core of the latest Init, or before Init the pre-Init core (threshold
// info, standard streams, system clock).
[[nodiscard]] Core& CurrentCore() noexcept;
[[nodiscard]] std::shared_ptr<Core> CurrentCoreShared() noexcept;

}  // namespace logger::detail

#pragma once

// Log levels and the shared level cell.
//
// The configuration creates the cell (holding info) and the logger keeps it
// by reference, so its filter always reads the cell's current content.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace config {

enum class Level : std::int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug" … "fatal"; a number outside the table gives "Level({})".
[[nodiscard]] std::string LevelName(Level level);
// "DEBUG" … "FATAL"; a number outside the table gives "LEVEL({})".
[[nodiscard]] std::string LevelCapitalName(Level level);

// Exact lower-case or upper-case names first, then the lower-cased text; the
// empty text is info. Anything else: "unrecognized level: {}" (the text,
// quoted).
[[nodiscard]] errors::Result<Level> ParseLevel(std::string_view text);

// One signed level number, read and written atomically. Copies share the cell.
class LevelCell {
 public:
  LevelCell() : cell_(std::make_shared<std::atomic<int>>(static_cast<int>(Level::kInfo))) {}
  explicit LevelCell(Level level) : cell_(std::make_shared<std::atomic<int>>(static_cast<int>(level))) {}

  [[nodiscard]] Level Get() const { return static_cast<Level>(cell_->load(std::memory_order_relaxed)); }
  void Set(Level level) const { cell_->store(static_cast<int>(level), std::memory_order_relaxed); }
  // The underlying cell, for a filter that must cost one atomic load.
  [[nodiscard]] const std::atomic<int>& Raw() const { return *cell_; }

 private:
  std::shared_ptr<std::atomic<int>> cell_;
};

}  // namespace config

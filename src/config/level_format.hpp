#pragma once

// fmt support for config::Level: prints the lower-case name ("warn"), and
// "Level({})" for a number outside the table. Width and alignment apply.

#include <string_view>

#include <fmt/format.h>

#include "config/level.hpp"

template <>
struct fmt::formatter<config::Level> : fmt::formatter<std::string_view> {
  auto format(config::Level level, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(config::LevelName(level), ctx);
  }
};

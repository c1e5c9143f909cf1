#pragma once

// Process-ending helpers shared by every command handler, and the
// configuration loader they start with.
//
// Exit and Exitf never return: they write to standard error and end the
// process with status 1, through std::exit — hence the name, which also keeps
// them apart from errors::Fail, which only makes an error value. Call them
// from the main thread only (they run the process's exit handlers).

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"

namespace cmd::utils {

// Writes `message` and a line break to standard error, then exits with
// status 1. Standard output is flushed first so that what a command printed
// before failing is not lost or reordered.
[[noreturn]] void Exit(std::string_view message);

// Formats with fmt ("{}" placeholders; pass errors::Quote(text) where a
// double-quoted text is wanted), appends a line break — also when the format
// already ends in one, which leaves an empty line — writes the text to
// standard error and exits with status 1.
template <class... Args>
[[noreturn]] void Exitf(fmt::format_string<Args...> format, Args&&... args) {
  Exit(fmt::format(format, std::forward<Args>(args)...));
}

// Loads the configuration with config::New(path). The empty path reads no
// file: built-in defaults and the environment only. On error it ends the
// process through Exitf with "Failed to load the configuration: <error>".
[[nodiscard]] config::AppConfig InitConfig(std::string_view path);

}  // namespace cmd::utils

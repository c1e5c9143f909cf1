#pragma once

// The `serve` command: runs the provider and its web front.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace cmd::serve {

// Path of the JSON configuration file; "config.json" by default.
inline constexpr std::string_view kFlagConfig = "config";

// Attaches `serve` to `root`.
void Register(cli::Command& root);

[[nodiscard]] std::unique_ptr<cli::Command> NewServeCmd();

// The handler: positional arguments are ignored. It ends the process (status 0
// after an orderly stop, 1 on a fatal error).
void RunServe(const cli::Command& command, const std::vector<std::string>& args);

}  // namespace cmd::serve

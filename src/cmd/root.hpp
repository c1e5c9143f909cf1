#pragma once

// The command tree of the executable and its entry point.

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "cli/cli.hpp"

namespace cmd {

// The root command `hearthbraidgate` with every group and leaf attached,
// built on first use and never destroyed (handlers may end the process from
// inside a run). Main thread only.
[[nodiscard]] cli::Command& RootCmd();

// A fresh tree, identical to RootCmd's.
[[nodiscard]] std::unique_ptr<cli::Command> NewRootCmd();

// Runs RootCmd on the process arguments (argv[1] onwards) with the standard
// streams. Returns the exit status: 1 when the parser reported an error
// (already printed), 0 otherwise. Handlers that fail end the process
// themselves.
[[nodiscard]] int Execute(int argc, char** argv);

// The same with the arguments (program name excluded) and streams given.
[[nodiscard]] int Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace cmd

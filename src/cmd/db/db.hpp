#pragma once

// The `db` command group: operations on the SQLite database file.
//
// Register attaches the group and its leaves (connect, destroy, migrate, in
// that order) to the root. None of the leaves has flags of its own or checks
// its positional arguments.

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace cmd::db {

// Attaches `db` with `connect`, `destroy` and `migrate` to `root`.
void Register(cli::Command& root);

[[nodiscard]] std::unique_ptr<cli::Command> NewConnectCmd();
[[nodiscard]] std::unique_ptr<cli::Command> NewDestroyCmd();
[[nodiscard]] std::unique_ptr<cli::Command> NewMigrateCmd();

// Handlers: they finish, or end the process through utils::Exit/Exitf.
void RunConnect(const cli::Command& command, const std::vector<std::string>& args);
void RunDestroy(const cli::Command& command, const std::vector<std::string>& args);
void RunMigrate(const cli::Command& command, const std::vector<std::string>& args);

}  // namespace cmd::db

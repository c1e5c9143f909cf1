#include "cmd/db/db.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// Positional arguments are ignored.
void RunDestroy(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewDestroyCmd() {
  auto command = std::make_unique<cli::Command>("destroy", "Completely delete the current database",
                                                "Delete the current database.");
  command->SetRun(RunDestroy);
  return command;
}

}  // namespace cmd::db

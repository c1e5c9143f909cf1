#include "cmd/db/db.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// The first argument is the direction ("down", anything else is up), the second
// the number of steps; further arguments are ignored.
void RunMigrate(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewMigrateCmd() {
  auto command =
      std::make_unique<cli::Command>("migrate", "Run the database migrations", "Run the database migrations.");
  command->SetRun(RunMigrate);
  return command;
}

}  // namespace cmd::db

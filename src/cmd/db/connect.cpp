#include "cmd/db/db.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// Positional arguments are ignored.
void RunConnect(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewConnectCmd() {
  auto command = std::make_unique<cli::Command>("connect", "Connect to the database", "Connect to the database.");
  command->SetRun(RunConnect);
  return command;
}

}  // namespace cmd::db

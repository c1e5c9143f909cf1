#include "cmd/backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::backend {

void RunRemove(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewRemoveCmd() {
  auto command = std::make_unique<cli::Command>("remove <backend_id>", "Remove a backend",
                                                "Remove the backend with the given ID from the database.");
  command->SetArgs(cli::ExactArgs(1)).SetRun(RunRemove);
  return command;
}

}  // namespace cmd::backend

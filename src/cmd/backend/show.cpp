#include "cmd/backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::backend {

// The one argument, when given, is the backend's name (the lookup is by name).
void RunShow(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewShowCmd() {
  auto command = std::make_unique<cli::Command>(
      "show [backend_id]", "Display installed backends",
      "Display the configuration for the backends.\n"
      "\n"
      "Optional parameters:\n"
      "- app-id: id of the backend to display. If empty, display the list of available backends instead");
  command->AddBoolFlag(std::string(kFlagShowSecrets), '\0', false, "Show client secrets in clear text")
      .SetArgs(cli::MaximumNArgs(1))
      .SetRun(RunShow);
  return command;
}

}  // namespace cmd::backend

#include "cmd/app/app.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::app {

void RunShow(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewShowCmd() {
  auto command = std::make_unique<cli::Command>(
      "show [app_id]", "Display installed apps",
      "Display the configuration for the apps.\n"
      "\n"
      "Optional parameters:\n"
      "- app-id: id of the application to display. If empty, display the list of available apps instead");
  command->AddBoolFlag(std::string(kFlagShowSecrets), '\0', false, "Show client secrets in clear text")
      .SetArgs(cli::MaximumNArgs(1))
      .SetRun(RunShow);
  return command;
}

}  // namespace cmd::app

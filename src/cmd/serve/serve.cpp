#include "cmd/serve/serve.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::serve {

void RunServe(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewServeCmd() {
  auto command = std::make_unique<cli::Command>(
      "serve", "Start the web server",
      "Start the HearthbraidGate web server using the configuration defined through environment\nvariables");
  command->AddStringFlag(std::string(kFlagConfig), 'c', "config.json", "Path to the JSON configuration file")
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(RunServe);
  return command;
}

void Register(cli::Command& root) { root.AddCommand(NewServeCmd()); }

}  // namespace cmd::serve

#include "cmd/app/app.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::app {

void RunAdd(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewAddCmd() {
  auto command = std::make_unique<cli::Command>(
      "add", "Add a new app to the storage",
      "Add a new app to the storage.\n"
      "\n"
      "Parameters to provide:\n"
      "- id: Unique ID to represent the app in the storage\n"
      "- name: Human readable name to represent the app.\n"
      "- redirect-uri: list of allowed redirection URIs for this app\n"
      "\n"
      "Optional parameters:\n"
      "- client-id: Client ID used by the OpenIDConnect protocol, automatically generated if not provided\n"
      "- client-secret: Client secret used by the OpenIDConnect protocol, automatically generated if not provided\n"
      "- interactive: Pass this parameter to use a prompt to pass unset parameters (client id and secret)");
  command->AddStringFlag(std::string(kFlagName), 'n', "", "Name to represent the app")
      .AddStringFlag(std::string(kFlagID), 'i', "", "ID to identify the app in the storage")
      .AddStringFlag(std::string(kFlagClientID), '\0', "", "OpenIDConnect client secret")
      .AddStringFlag(std::string(kFlagClientSecret), '\0', "", "OpenIDConnect client secret")
      .AddStringListFlag(std::string(kFlagRedirectURI), 'r', {}, "Allowed redirect URI")
      .AddBoolFlag(std::string(kFlagInteractive), '\0', false, "Set the client ID and secret in an interactive way")
      .MarkFlagRequired(kFlagName)
      .MarkFlagRequired(kFlagRedirectURI)
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(RunAdd);
  return command;
}

}  // namespace cmd::app

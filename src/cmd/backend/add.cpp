#include "cmd/backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::backend {

void RunAdd(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  utils::Failf("{} is not available in this build", command.CommandPath());
}

std::unique_ptr<cli::Command> NewAddCmd() {
  auto command = std::make_unique<cli::Command>(
      "add", "Add a new backend to the storage",
      "Add a new backend to the storage.\n"
      "\n"
      "Parameters to provide:\n"
      "- id: Unique ID to represent the backend in the storage\n"
      "- name: Human readable name to represent the backend. It will be used by\n"
      "\tthe user in the authentication page to select a backend during\n"
      "\tauthentication\n"
      "- issuer: Full hostname of the OIDC provider, e.g. 'https://accounts.google.com'\n"
      "- client-id: OIDC Client ID for the backend\n"
      "- client-secret OIDC Client secret for the backend");
  command->AddStringFlag(std::string(kFlagID), 'i', "", "ID to identify the backend in the storage")
      .AddStringFlag(std::string(kFlagName), 'n', "", "Name to represent the backend")
      .AddStringFlag(std::string(kFlagIssuer), 'd', "", "Full hostname of the backend")
      .AddStringFlag(std::string(kFlagClientID), '\0', "", "OIDC Client ID for the backend")
      .AddStringFlag(std::string(kFlagClientSecret), '\0', "", "OIDC Client secret for the backend")
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(RunAdd);
  return command;
}

}  // namespace cmd::backend

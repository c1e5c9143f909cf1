/*
 * Implements the "add" command, which registers a client application in the configured storage.
 * NewAddCmd declares the flags and hands RunAdd to the command parser, which calls it only once
 * the required flags are present. RunAdd then opens the storage, settles the client ID and secret,
 * stores the record and prints both values. Failures along the way end the process through
 * utils::Exit or Exitf, so nothing after them runs.
 */
#include "cmd/app/app.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cmd/app/helpers.hpp"
#include "cmd/utils/init_storage.hpp"
#include "cmd/utils/utils.hpp"
#include "services/storage.hpp"

namespace cmd::app {

void RunAdd(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  const auto conf = utils::InitConfig("");
  const auto storage = utils::InitStorage(conf);
  std::ostream& out = command.Out();
  const bool interactive = command.GetBool(kFlagInteractive);

  // A value given by flag is kept; otherwise it is asked for in interactive mode or generated. The
  // ID comes before the secret, and both read the same standard input, so piped answers must
  // follow that order.
  auto client_id = generateSecret(interactive, command.GetString(kFlagClientID), "client ID", std::cin, out);
  // The code below dereferences the result unchecked and relies on Exit not returning.
  if (!client_id) utils::Exit(client_id.error().Text());
  auto client_secret =
      generateSecret(interactive, command.GetString(kFlagClientSecret), "client secret", std::cin, out);
  if (!client_secret) utils::Exit(client_secret.error().Text());

  // --id is accepted and ignored: the client ID is the record's key.
  services::ClientRecord client;
  // Fields not set here keep their defaults, so the app is stored as not public, without logo or
  // trusted peers.
  client.ID = *client_id;
  client.Secret = *client_secret;
  client.Name = command.GetString(kFlagName);
  // Repeated flags and comma-separated values end up in one list: "-r a,b -r c" gives a, b and c.
  client.RedirectURIs = command.GetStringList(kFlagRedirectURI);
  // An ID that is already taken is refused and the existing record stays as it was. Success is
  // reported only after this call, so the printed values are always stored ones.
  if (auto created = storage->CreateClient(client); !created) {
    utils::Exitf("Failed to add new app to storage: {}", created.error().Text());
  }

  // The only time the secret is shown in clear without being asked for.
  out << fmt::format("New app {} added.\n", client.Name);
  printProperty(out, "Client ID", client.ID, 1);
  printProperty(out, "Client secret", client.Secret, 1);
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
  // Without a name and a redirect URI the parser reports the missing flags itself, before any
  // storage is opened. Extra positional arguments are accepted and have no effect.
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

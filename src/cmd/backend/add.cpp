/*
 * Adds an authentication backend from command-line flags. The handler loads the configuration,
 * starts the logger, opens the storage, checks the client credentials, generates an identifier and
 * stores the assembled record. A failing step ends the process with a message, so later steps can
 * rely on the earlier ones, and success is reported last.
 */
#include "cmd/backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"
#include "context/context.hpp"
#include "internal/client/backend.hpp"
#include "internal/db/base.hpp"
#include "logger/logger.hpp"
#include "uuid/uuid.hpp"

namespace cmd::backend {

// --id is accepted for compatibility and ignored: identifiers are always
// generated, so two runs never collide on one.
void RunAdd(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  const config::AppConfig conf = utils::InitConfig("");
  logger::Init(conf.LogLevel, {.format = conf.LogFormat});

  // Opened before the flags are checked, so when both the storage and a flag are at fault, the
  // storage error is the one reported.
  auto storage = internal::db::New(conf);
  if (!storage) utils::Exitf("failed to init storage: {}", storage.error().Text());

  const std::string& client_id = command.GetString(kFlagClientID);
  const std::string& client_secret = command.GetString(kFlagClientSecret);
  // An omitted flag and one given as an empty string look the same here, since the flags default
  // to empty text; both are refused before an identifier is generated or anything is stored.
  if (client_id.empty()) utils::Exit("Empty client ID");
  if (client_secret.empty()) utils::Exit("Empty client secret");

  // Generation can fail, so the result is tested before it is dereferenced into the record below.
  auto id = uuid::NewRandom();
  if (!id) utils::Exitf("Failed to generate backend ID: {}", id.error().Text());

  internal::client::Backend backend;
  backend.ID = *id;
  backend.Name = command.GetString(kFlagName);
  backend.Config.Issuer = command.GetString(kFlagIssuer);
  backend.Config.ClientID = client_id;
  backend.Config.ClientSecret = client_secret;
  // The redirect URI is this system's callback, whatever the backend's issuer.
  backend.Config.RedirectURI = conf.RedirectURI();

  // The result holds a pointer-like storage, hence the dereference before the arrow. Nothing has
  // been written up to this call, so an earlier exit leaves no partial backend behind.
  if (auto added = (*storage)->BackendStorage()->AddBackend(context::Context::Background(), backend); !added) {
    utils::Exitf("Failed to add new backend to storage: {}", added.error().Text());
  }
  command.Out() << "New backend " << backend.Name << " added.\n";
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
  // The flags are registered under the same constants that RunAdd reads them by, so a renamed flag
  // stays in step on both sides. Positional words are accepted and have no effect on the handler.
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

/*
 * Prints either a list of the stored authentication backends or the configuration of one. RunShow
 * opens the storage and hands its backend database to ShowAll when there is no argument, or to
 * ShowOne with the argument as the name to look up. Names, issuers and the other stored texts pass
 * through Printable on their way out, while lookup failures end the process through Exitf.
 */
#include "cmd/backend/backend.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"
#include "context/context.hpp"
#include "errors/errors.hpp"
#include "helpers/printable.hpp"
#include "internal/db/backend/backend.hpp"
#include "internal/db/base.hpp"

namespace cmd::backend {

namespace {

// What is shown instead of a client secret unless --show-secrets is given:
// the output of `backend show` ends up in terminals, logs and tickets.
constexpr std::string_view kMaskedSecret = "********";

using helpers::Printable;

// Simpler than the helper of the same name used by the app commands: the indent is fixed at one
// tab and the key is always written, so "Name" and "Corp" give "\t- Name: Corp\n".
void printProperty(std::ostream& out, std::string_view key, std::string_view value) {
  out << "\t- " << key << ": " << value << "\n";
}

void ShowAll(const cli::Command& command, internal::db::backend::BackendDB& db) {
  auto backends = db.GetAllBackends(context::Context::Background());
  if (!backends) utils::Exitf("Failed to list backends: {}\n", errors::Quote(backends.error().Text()));
  // Having no backends is a normal outcome: a message goes to the command's output and the handler
  // returns, whereas a failed query exits above.
  if (backends->empty()) {
    command.Out() << "No backend configured\n";
    return;
  }
  // The secret is left out of the list altogether, so the masking flag makes no difference here.
  for (const auto& backend : *backends) {
    command.Out() << "\t - " << backend.ID.String() << ": (" << Printable(backend.Name) << ") - "
                  << Printable(backend.Config.Issuer) << "\n";
  }
}

void ShowOne(const cli::Command& command, internal::db::backend::BackendDB& db, const std::string& name) {
  auto backend = db.GetBackendByName(context::Context::Background(), name);
  if (!backend) {
    // The sentinel is tested first to give an unknown name its own message. Exitf does not return,
    // so the general message below is reached just for other failures.
    if (errors::Is(backend.error(), internal::db::backend::ErrNotFound)) {
      utils::Exitf("Backend with name {} does not exist\n", name);
    }
    utils::Exitf("Failed to get config for backend {}: {}\n", name, errors::Quote(backend.error().Text()));
  }
  const std::string& secret = backend->Config.ClientSecret;
  // An empty secret counts as showable: it prints as an empty value, which lets the reader tell an
  // unset secret from a masked one.
  const bool show_secret = command.GetBool(kFlagShowSecrets) || secret.empty();
  std::ostream& out = command.Out();
  out << "Backend config:\n";
  printProperty(out, "ID", backend->ID.String());
  printProperty(out, "Name", Printable(backend->Name));
  printProperty(out, "Issuer", Printable(backend->Config.Issuer));
  printProperty(out, "Client ID", Printable(backend->Config.ClientID));
  printProperty(out, "Client secret", show_secret ? Printable(secret) : std::string(kMaskedSecret));
  printProperty(out, "Redirect URI", Printable(backend->Config.RedirectURI));
}

}  // namespace

// The one argument, when given, is the backend's name (the lookup is by name).
void RunShow(const cli::Command& command, const std::vector<std::string>& args) {
  const config::AppConfig conf = utils::InitConfig("");
  auto storage = internal::db::New(conf);
  if (!storage) utils::Exitf("Failed to init storage: {}", storage.error().Text());
  const auto db = (*storage)->BackendStorage();
  // The argument rule set in NewShowCmd allows at most one word, so front() is the whole input in
  // the other branch.
  if (args.empty()) {
    ShowAll(command, *db);
  } else {
    ShowOne(command, *db, args.front());
  }
}

std::unique_ptr<cli::Command> NewShowCmd() {
  auto command = std::make_unique<cli::Command>(
      "show [backend_id]", "Display installed backends",
      "Display the configuration for the backends.\n"
      "\n"
      "Optional parameters:\n"
      "- app-id: id of the backend to display. If empty, display the list of available backends instead");
  // Off by default, so clear text has to be requested on each run.
  command->AddBoolFlag(std::string(kFlagShowSecrets), '\0', false, "Show client secrets in clear text")
      .SetArgs(cli::MaximumNArgs(1))
      .SetRun(RunShow);
  return command;
}

}  // namespace cmd::backend

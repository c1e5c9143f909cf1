/*
 * Prints either a list of the configured apps or the details of one, depending on whether an
 * argument is given. The handler loads the configuration, builds the app service on the storage
 * and ends the process through Exitf when a lookup fails. Stored text goes through Printable
 * before it is written, and a non-empty secret is masked unless the flag asks for it.
 */
#include "cmd/app/app.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cmd/app/helpers.hpp"
#include "cmd/utils/init_storage.hpp"
#include "cmd/utils/utils.hpp"
#include "errors/errors.hpp"
#include "helpers/printable.hpp"
#include "services/app/app.hpp"
#include "services/storage.hpp"

namespace cmd::app {
namespace {

using helpers::Printable;

}  // namespace

void RunShow(const cli::Command& command, const std::vector<std::string>& args) {
  const auto conf = utils::InitConfig("");
  const auto service = services::app::New(utils::InitStorage(conf));
  std::ostream& out = command.Out();

  if (args.empty()) {
    auto apps = service->ListApps();
    // Exitf ends the process, so the code below can dereference the result without another check.
    if (!apps) utils::Exitf("Failed to list apps: {}\n", errors::Quote(apps.error().Text()));
    if (apps->empty()) {
      out << "No app configured\n";
      return;
    }
    // The rows are collected first and written in one go; an app with ID a1 and name Web gives "\t
    // - a1: (Web)\n".
    std::string listing;
    for (const auto& app : *apps) listing += fmt::format("\t - {}: ({})\n", Printable(app.ID), Printable(app.Name));
    out << listing;
    return;
  }

  const std::string& id = args.front();
  auto app = service->GetApp(id);
  if (!app) {
    if (errors::Is(app.error(), services::ErrNotFound)) utils::Exitf("App with ID {} does not exist\n", id);
    utils::Exitf("Failed to get config for app {}: {}\n", id, errors::Quote(app.error().Text()));
  }
  // Secrets are masked unless asked for; an empty secret stays empty so the
  // operator can tell "none" from "hidden".
  const bool clear = command.GetBool(kFlagShowSecrets);
  // The view points into app->Secret or at the constant mask, so app must stay alive until the
  // secret is printed. The mask has a fixed length and does not reveal how long the secret is.
  const std::string_view secret = clear || app->Secret.empty() ? std::string_view(app->Secret) : kMaskedSecret;
  out << "App config:\n";
  printProperty(out, "Name", Printable(app->Name), 1);
  printProperty(out, "ID", Printable(app->ID), 1);
  printProperty(out, "Client secret", Printable(secret), 1);
  // An empty value makes this line a heading; the URIs follow one tab deeper and without a key.
  printProperty(out, "Redirect URIs", "", 1);
  for (const auto& uri : app->RedirectURIs) printProperty(out, "", Printable(uri), 2);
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

#include "cmd/app/app.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/init_storage.hpp"
#include "cmd/utils/utils.hpp"
#include "errors/errors.hpp"
#include "services/storage.hpp"

namespace cmd::app {

void RunRemove(const cli::Command& command, const std::vector<std::string>& args) {
  const auto conf = utils::InitConfig("");
  const auto storage = utils::InitStorage(conf);
  // Removing an app that is not there is not an error: the outcome the
  // operator asked for holds either way.
  if (auto deleted = storage->DeleteClient(args.at(0));
      !deleted && !errors::Is(deleted.error(), services::ErrNotFound)) {
    utils::Exitf("Failed to remove app: {}", deleted.error().Text());
  }
  command.Out() << "App deleted\n";
}

std::unique_ptr<cli::Command> NewRemoveCmd() {
  auto command = std::make_unique<cli::Command>("remove <app_client_id>", "Remove an app",
                                                "Remove the app with the given ID from the database.");
  command->SetArgs(cli::ExactArgs(1)).SetRun(RunRemove);
  return command;
}

}  // namespace cmd::app

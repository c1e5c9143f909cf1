#include "cmd/backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/utils/utils.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "uuid/uuid.hpp"

namespace cmd::backend {

void RunRemove(const cli::Command& command, const std::vector<std::string>& args) {
  // The argument is checked before anything else: a bad identifier never
  // reaches the configuration or the database.
  auto id = uuid::Parse(args.at(0));
  if (!id) utils::Exitf("Invalid UUID format: {}", id.error().Text());

  const config::AppConfig conf = utils::InitConfig("");
  auto storage = internal::db::New(conf);
  if (!storage) utils::Exitf("Failed to init storage: {}", storage.error().Text());

  // Deleting an identifier no backend has succeeds as well.
  if (auto deleted = (*storage)->BackendStorage()->DeleteBackend(context::Context::Background(), *id); !deleted) {
    utils::Exitf("Failed to remove backend: {}", deleted.error().Text());
  }
  command.Out() << "Backend deleted\n";
}

std::unique_ptr<cli::Command> NewRemoveCmd() {
  auto command = std::make_unique<cli::Command>("remove <backend_id>", "Remove a backend",
                                                "Remove the backend with the given ID from the database.");
  command->SetArgs(cli::ExactArgs(1)).SetRun(RunRemove);
  return command;
}

}  // namespace cmd::backend

#include "cmd/db/db.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/db/operations.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// Positional arguments are ignored.
void RunDestroy(const cli::Command& /*command*/, const std::vector<std::string>& /*args*/) {
  const config::AppConfig conf = utils::InitConfig("");
  if (auto deleted = deleteDB(conf); !deleted) {
    // Not a connection failure: say plainly that nothing was done and why.
    if (errors::Is(deleted.error(), ErrPostgresNotDestroyed)) utils::Exitf("{}", deleted.error().Text());
    utils::Exitf("Failed to connect to DB: {}", deleted.error().Text());
  }
  std::fputs("DB deleted\n", stdout);
}

std::unique_ptr<cli::Command> NewDestroyCmd() {
  auto command = std::make_unique<cli::Command>("destroy", "Completely delete the current database",
                                                "Delete the current database.");
  command->SetRun(RunDestroy);
  return command;
}

}  // namespace cmd::db

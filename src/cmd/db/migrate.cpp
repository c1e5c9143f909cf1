#include "cmd/db/db.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/db/operations.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// The first argument is the direction ("down", anything else is up), the second
// the number of steps; further arguments are ignored.
void RunMigrate(const cli::Command& /*command*/, const std::vector<std::string>& args) {
  const config::AppConfig conf = utils::InitConfig("");
  const MigrateArgs parsed = parseArgs(args);
  if (auto migrated = runMigrations(conf, parsed.up, parsed.nbSteps); !migrated) {
    utils::Exitf("Failed to run migrations: {}", migrated.error().Text());
  }
}

std::unique_ptr<cli::Command> NewMigrateCmd() {
  auto command =
      std::make_unique<cli::Command>("migrate", "Run the database migrations", "Run the database migrations.");
  command->SetRun(RunMigrate);
  return command;
}

}  // namespace cmd::db

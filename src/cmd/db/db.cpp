#include "cmd/db/db.hpp"

#include <memory>

#include "cli/cli.hpp"

namespace cmd::db {

void Register(cli::Command& root) {
  // A group: no handler, so running it alone (or with a word that names no
  // leaf) shows its help.
  auto group = std::make_unique<cli::Command>("db", "Manage the database", "Manage the database.");
  group->AddCommand(NewConnectCmd());
  group->AddCommand(NewDestroyCmd());
  group->AddCommand(NewMigrateCmd());
  root.AddCommand(std::move(group));
}

}  // namespace cmd::db

#include "cmd/db/db.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/db/operations.hpp"
#include "cmd/utils/utils.hpp"

namespace cmd::db {

// Positional arguments are ignored.
void RunConnect(const cli::Command& /*command*/, const std::vector<std::string>& /*args*/) {
  const config::AppConfig conf = utils::InitConfig("");
  // On success the process has become the shell and nothing here runs on.
  if (auto connected = connectToDB(conf); !connected) {
    utils::Exitf("Failed to connect to DB: {}", connected.error().Text());
  }
}

std::unique_ptr<cli::Command> NewConnectCmd() {
  auto command = std::make_unique<cli::Command>("connect", "Connect to the database", "Connect to the database.");
  command->SetRun(RunConnect);
  return command;
}

}  // namespace cmd::db

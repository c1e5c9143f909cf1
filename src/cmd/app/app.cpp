#include "cmd/app/app.hpp"

#include <memory>

#include "cli/cli.hpp"

namespace cmd::app {

void Register(cli::Command& root) {
  // A group: no handler, so running it alone (or with a word that names no
  // leaf) shows its help.
  auto group = std::make_unique<cli::Command>("app", "Handle client applications",
                                              "Add, Remove or Show currently installed client applications");
  group->AddCommand(NewAddCmd());
  group->AddCommand(NewRemoveCmd());
  group->AddCommand(NewShowCmd());
  root.AddCommand(std::move(group));
}

}  // namespace cmd::app

#include "cmd/backend/backend.hpp"

#include <memory>

#include "cli/cli.hpp"

namespace cmd::backend {

void Register(cli::Command& root) {
  // A group: no handler, so running it alone (or with a word that names no
  // leaf) shows its help.
  auto group = std::make_unique<cli::Command>("backend", "Handle authentication backends",
                                              "Add, Remove or Show currently installed authentication backends");
  group->AddCommand(NewAddCmd());
  group->AddCommand(NewRemoveCmd());
  group->AddCommand(NewShowCmd());
  root.AddCommand(std::move(group));
}

}  // namespace cmd::backend

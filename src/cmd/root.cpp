#include "cmd/root.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/app/app.hpp"
#include "cmd/backend/backend.hpp"
#include "cmd/db/db.hpp"
#include "cmd/serve/serve.hpp"

namespace cmd {

std::unique_ptr<cli::Command> NewRootCmd() {
  auto root = std::make_unique<cli::Command>(
      "hearthbraidgate", "OpenID Connect single sign-on across several authentication backends",
      "HearthbraidGate is a SSO OpenIDConnect provider which allows multiple authentication backends,\n"
      "and enables authentication federation among several infrastructures.");
  app::Register(*root);
  backend::Register(*root);
  db::Register(*root);
  serve::Register(*root);
  return root;
}

cli::Command& RootCmd() {
  // Leaked on purpose: a handler may call exit() while the tree is running,
  // and exit() must not destroy the command that is executing.
  static cli::Command* const root = NewRootCmd().release();
  return *root;
}

int Execute(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  return RootCmd().Execute(args, out, err);
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc > 1) {
    args.assign(argv + 1, argv + argc);
  }
  return Execute(args, std::cout, std::cerr);
}

}  // namespace cmd

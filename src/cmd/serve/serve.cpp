#include "cmd/serve/serve.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/serve/app.hpp"
#include "cmd/serve/malloc_arenas.hpp"
#include "cmd/utils/utils.hpp"
#include "config/config.hpp"
#include "config/level_format.hpp"
#include "logger/bridge.hpp"
#include "logger/logger.hpp"
#include "structlog/structlog.hpp"
#include "version/version.hpp"

namespace cmd::serve {

namespace {

// Ends the process without running destructors: the server's threads are
// still running, and the exit closes the socket and every connection.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void RunServe(const cli::Command& command, const std::vector<std::string>& /*args*/) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: each would otherwise get an arena of its own.
  BoundMallocArenas();
  BlockInterrupt();

  // The configuration and the logger first: every later step logs, and a
  // bad setting ends the start before anything is opened.
  config::AppConfig conf = utils::InitConfig(command.GetString(std::string(kFlagConfig)));
  logger::Init(conf.LogLevel, {.format = conf.LogFormat});
  logger::L.Infof("Initialized logger with level {}", conf.LogLevel.Get());
  // Second, so that the line above stays the first of every start; as
  // attributes, so that a JSON log carries them as members.
  structlog::Logger(logger::NewBridge())
      .Info("hearthbraidgate starting", {structlog::String("version", std::string(version::Version())),
                                         structlog::String("commit", std::string(version::Commit()))});

  App app(std::move(conf));
  if (auto built = app.Build(); !built) EndWithFailure(built.error());
  if (auto ran = app.Run(); !ran) EndWithFailure(ran.error());
  Exit(0);
}

std::unique_ptr<cli::Command> NewServeCmd() {
  auto command = std::make_unique<cli::Command>(
      "serve", "Start the web server",
      "Start the HearthbraidGate web server using the configuration defined through environment\nvariables");
  command->AddStringFlag(std::string(kFlagConfig), 'c', "config.json", "Path to the JSON configuration file")
      .SetArgs(cli::ArbitraryArgs())
      .SetRun(RunServe);
  return command;
}

void Register(cli::Command& root) { root.AddCommand(NewServeCmd()); }

}  // namespace cmd::serve

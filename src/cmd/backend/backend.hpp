#pragma once

// The `backend` command group: administration of the authentication backends.
//
// Register attaches the group and its leaves to the root. Each leaf's texts,
// flags and argument rule are built by its New…Cmd function; its behaviour is
// the Run… handler beside it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace cmd::backend {

// Flag names of `backend add`.
inline constexpr std::string_view kFlagID = "id";
inline constexpr std::string_view kFlagName = "name";
inline constexpr std::string_view kFlagIssuer = "issuer";
inline constexpr std::string_view kFlagClientID = "client-id";
inline constexpr std::string_view kFlagClientSecret = "client-secret";
// Flag of `backend show`: print client secrets instead of masking them.
inline constexpr std::string_view kFlagShowSecrets = "show-secrets";

// Attaches `backend` with `add`, `remove` and `show` to `root`.
void Register(cli::Command& root);

[[nodiscard]] std::unique_ptr<cli::Command> NewAddCmd();
[[nodiscard]] std::unique_ptr<cli::Command> NewRemoveCmd();
[[nodiscard]] std::unique_ptr<cli::Command> NewShowCmd();

// Handlers: they finish, or end the process through utils::Exit/Exitf.
void RunAdd(const cli::Command& command, const std::vector<std::string>& args);
void RunRemove(const cli::Command& command, const std::vector<std::string>& args);
void RunShow(const cli::Command& command, const std::vector<std::string>& args);

}  // namespace cmd::backend

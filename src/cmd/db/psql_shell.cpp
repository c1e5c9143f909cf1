#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/db/operations.hpp"
#include "migrate/path_error.hpp"

namespace cmd::db {

std::vector<std::string> PsqlEnvironment(const config::StorageConfig& conf) {
  std::vector<std::string> env;
  // Every connection setting goes through libpq's own variables rather than
  // the command line: the password in particular must never be an argument,
  // which any user of the machine can read in the process list.
  env.push_back("PGHOST=" + conf.Host);
  env.push_back("PGPORT=" + std::to_string(conf.Port));
  env.push_back("PGDATABASE=" + conf.Database);
  env.push_back("PGUSER=" + conf.User);
  if (!conf.Password.empty()) env.push_back("PGPASSWORD=" + conf.Password);
  env.push_back("PGSSLMODE=" + conf.SSL.Mode);
  if (!conf.SSL.CaFile.empty()) env.push_back("PGSSLROOTCERT=" + conf.SSL.CaFile);
  // The shell's own needs, nothing else of the caller's: a terminal type
  // and a home for its history file.
  for (const char* name : {"TERM", "HOME", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

errors::Status connectPostgres(const config::StorageConfig& conf) {
  const char* search_path = std::getenv("PATH");
  auto found = LookPath("psql", search_path == nullptr ? "" : search_path);
  if (!found) {
    if (errors::Is(found.error(), ErrExecutableNotFound)) return errors::Fail(errors::New("psql not installed"));
    return errors::Fail(errors::Wrap("failed to find psql executable", std::move(found).error()));
  }
  // A value holding NUL cannot be passed through the environment intact.
  for (const std::string* value : {&conf.Host, &conf.Database, &conf.User, &conf.Password, &conf.SSL.CaFile}) {
    if (value->find('\0') != std::string::npos) {
      return errors::Fail(errors::New("failed to run psql command: a connection setting contains a NUL byte"));
    }
  }

  std::vector<std::string> env = PsqlEnvironment(conf);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = *found;
  char* argv[] = {program.data(), nullptr};
  ::execve(program.c_str(), argv, envp.data());
  return errors::Fail(errors::Wrap("failed to run psql command", migrate::SystemError(errno)));
}

}  // namespace cmd::db

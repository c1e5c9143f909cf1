/*
 * Replaces the running process with a database shell for the configured storage. connectToDB picks
 * the connector by storage type; for SQLite, connectSQLite has LookPath search PATH for the
 * program and then executes it on the database file. A successful start never comes back, so a
 * status returned from connectSQLite always carries an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/db/operations.hpp"
#include "migrate/path_error.hpp"

namespace cmd::db {
namespace {

// A directory's execute bit means search permission, so directories are ruled out first.
// AT_EACCESS tests the effective IDs, the ones execve goes by.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

errors::Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  // An empty PATH names no directory at all (not the current one).
  if (search_path.empty()) return errors::Fail(ErrExecutableNotFound);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search_path.find(':', start);
    std::string_view dir =
        search_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty element inside a non-empty PATH means the current directory: "/bin::/usr/bin"
    // yields "/bin", "." and "/usr/bin".
    if (dir.empty()) dir = ".";
    const std::string candidate = (std::filesystem::path(dir) / name).lexically_normal().string();
    if (IsExecutableFile(candidate)) {
      // Normalising turns "./sqlite3" into "sqlite3", so a missing leading slash marks a relative
      // hit. It ends the search, even if a later directory holds the program too.
      if (candidate.front() != '/') {
        return errors::Fail(errors::Errorf("refusing to run {} found relative to the current directory: {}",
                                           errors::Quote(name), candidate));
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return errors::Fail(ErrExecutableNotFound);
}

errors::Status connectToDB(const config::AppConfig& conf) {
  if (conf.StorageType == "memory") return errors::Fail(errors::New("no DB associated with memory storage"));
  if (conf.StorageType == "sqlite") return connectSQLite(*conf.StorageConfig);
  if (conf.StorageType == "postgres") return connectPostgres(*conf.StorageConfig);
  return errors::Fail(errors::Errorf("unsupported storage type {}", errors::Quote(conf.StorageType)));
}

errors::Status connectSQLite(const config::StorageConfig& conf) {
  const char* search_path = std::getenv("PATH");
  auto found = LookPath("sqlite3", search_path == nullptr ? "" : search_path);
  if (!found) {
    if (errors::Is(found.error(), ErrExecutableNotFound)) return errors::Fail(errors::New("sqlite3 not installed"));
    return errors::Fail(errors::Wrap("failed to find sqlite3 executable", std::move(found).error()));
  }

  // The shell gets no environment at all: nothing of the caller's (secrets
  // included) leaks into it.
  std::string program = *found;
  // argv needs writable char pointers, hence the local copies, which must live until execve.
  std::string file = conf.File;
  char* argv[] = {program.data(), file.data(), nullptr};
  char* envp[] = {nullptr};
  ::execve(program.c_str(), argv, envp);
  return errors::Fail(errors::Wrap("failed to run sqlite3 command", migrate::SystemError(errno)));
}

}  // namespace cmd::db

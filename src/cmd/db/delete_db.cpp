#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/db/operations.hpp"
#include "migrate/path_error.hpp"

namespace cmd::db {
namespace {

errors::Status RemoveError(const std::string& path, int reason) {
  return errors::Fail(errors::Wrap("failed to delete SQLite file",
                                   migrate::NewPathError("remove", path, migrate::SystemError(reason))));
}

// The write-ahead log and its index beside a WAL-mode database: they hold
// the database's latest commits, and a stale log left behind would be read
// into a new database of the same name.
errors::Status DeleteWalFiles(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) return RemoveError(side, errno);
  }
  return errors::Ok();
}

}  // namespace

errors::Status deleteDB(const config::AppConfig& conf) {
  if (conf.StorageType == "memory") return errors::Fail(errors::New("no DB to delete in memory mode"));
  if (conf.StorageType == "postgres") return errors::Fail(ErrPostgresNotDestroyed);
  if (conf.StorageType == "sqlite") {
    const config::StorageConfig& storage = *conf.StorageConfig;
    ERR_TRY(deleteSqliteDB(storage.File));
    if (storage.JournalMode == "wal") return DeleteWalFiles(storage.File);
    return errors::Ok();
  }
  return errors::Fail(errors::Errorf("unsupported storage type {}", errors::Quote(conf.StorageType)));
}

errors::Status deleteSqliteDB(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return errors::Ok();
  const int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return errors::Ok();
  const int rmdir_errno = errno;
  // rmdir of a non-directory says ENOTDIR: then unlink's reason is the real
  // one. Otherwise the entry is a directory and rmdir's reason counts.
  const int reason = rmdir_errno == ENOTDIR ? unlink_errno : rmdir_errno;
  if (reason == ENOENT) return errors::Ok();
  return RemoveError(path, reason);
}

}  // namespace cmd::db

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/db/operations.hpp"
#include "migrate/path_error.hpp"

namespace cmd::db {

errors::Status deleteDB(const config::AppConfig& conf) {
  if (conf.StorageType == "memory") return errors::Fail(errors::New("no DB to delete in memory mode"));
  if (conf.StorageType == "sqlite") return deleteSqliteDB(conf.StorageConfig->File);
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
  return errors::Fail(errors::Wrap("failed to delete SQLite file",
                                   migrate::NewPathError("remove", path, migrate::SystemError(reason))));
}

}  // namespace cmd::db

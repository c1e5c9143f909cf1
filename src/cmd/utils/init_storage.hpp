#pragma once

// Opening the client-application store for a command.

#include "config/config.hpp"
#include "services/storage.hpp"

namespace cmd::utils {

// Opens the store with services::InitStorage. On error it ends the process
// through Exitf with "Failed to init the storage: <error>"; an SQLite store
// that cannot be opened ends it earlier, through the fatal log line. Main
// thread only.
[[nodiscard]] services::StoragePtr InitStorage(const config::AppConfig& conf);

}  // namespace cmd::utils

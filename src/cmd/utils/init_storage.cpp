/*
 * Passes the configuration to the storage service and returns its pointer, ending the process when
 * opening reports an error.
 */
#include "cmd/utils/init_storage.hpp"

#include "cmd/utils/utils.hpp"
#include "config/config.hpp"
#include "services/storage.hpp"

namespace cmd::utils {

services::StoragePtr InitStorage(const config::AppConfig& conf) {
  auto storage = services::InitStorage(conf);
  if (!storage) {
    Exitf("Failed to init the storage: {}", storage.error().Text());
  }
  return *storage;
}

}  // namespace cmd::utils

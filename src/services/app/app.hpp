#pragma once

// The client-application service: the operations the `app` commands use,
// each passed straight through to the client-application store.

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "services/storage.hpp"

namespace services::app {

// Thread-safety: as the store it wraps.
class Service {
 public:
  virtual ~Service() = default;

  // Storage::CreateClient.
  [[nodiscard]] virtual errors::Status AddApp(const ClientRecord& client) = 0;
  // Storage::GetClient; ErrNotFound unwrapped.
  [[nodiscard]] virtual errors::Result<ClientRecord> GetApp(const std::string& id) = 0;
  // Storage::ListClients.
  [[nodiscard]] virtual errors::Result<std::vector<ClientRecord>> ListApps() = 0;
  // Storage::DeleteClient; ErrNotFound unwrapped.
  [[nodiscard]] virtual errors::Status RemoveApp(const std::string& id) = 0;
};

// The Service over `storage`, which it shares.
[[nodiscard]] std::unique_ptr<Service> New(StoragePtr storage);

}  // namespace services::app

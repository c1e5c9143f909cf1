// The memory variant of the client-application store.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "locks/mutex.hpp"
#include "services/storage.hpp"

namespace services {
namespace {

// Records are held by value and copied on the way in and out, so nothing a
// caller keeps refers into the maps. One lock covers the whole store; every
// operation holds it from start to end.
class memoryStorage final : public Storage {
 public:
  // Storage
  errors::Status CreateClient(const ClientRecord& client) override {
    locks::MutexLock lock(mu_);
    if (!clients_.try_emplace(client.ID, client).second) return errors::Fail(ErrAlreadyExists);
    return errors::Ok();
  }
  errors::Result<ClientRecord> GetClient(const std::string& id) override {
    locks::MutexLock lock(mu_);
    const auto it = clients_.find(id);
    if (it == clients_.end()) return errors::Fail(ErrNotFound);
    return it->second;
  }
  errors::Result<std::vector<ClientRecord>> ListClients() override {
    locks::MutexLock lock(mu_);
    std::vector<ClientRecord> all;
    all.reserve(clients_.size());
    for (const auto& [id, client] : clients_) all.push_back(client);
    return all;
  }
  errors::Status DeleteClient(const std::string& id) override {
    locks::MutexLock lock(mu_);
    if (clients_.erase(id) == 0) return errors::Fail(ErrNotFound);
    return errors::Ok();
  }
  errors::Status CreateConnector(const ConnectorRecord& connector) override {
    locks::MutexLock lock(mu_);
    if (!connectors_.try_emplace(connector.ID, connector).second) return errors::Fail(ErrAlreadyExists);
    return errors::Ok();
  }

 private:
  locks::Mutex mu_;
  std::map<std::string, ClientRecord, std::less<>> clients_ GUARDED_BY(mu_);
  std::map<std::string, ConnectorRecord, std::less<>> connectors_ GUARDED_BY(mu_);
};

}  // namespace

StoragePtr NewMemoryStorage() { return std::make_shared<memoryStorage>(); }

}  // namespace services

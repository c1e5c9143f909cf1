/*
 * Implements the client-application service by handing each call to the store and returning its
 * answer as it came, so a caller can compare errors with the store's sentinels directly.
 */
#include "services/app/app.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace services::app {
namespace {

class concreteAppService final : public Service {
 public:
  explicit concreteAppService(StoragePtr s) : s(std::move(s)) {}

  // Service
  errors::Status AddApp(const ClientRecord& client) override { return s->CreateClient(client); }
  errors::Result<ClientRecord> GetApp(const std::string& id) override { return s->GetClient(id); }
  errors::Result<std::vector<ClientRecord>> ListApps() override { return s->ListClients(); }
  errors::Status RemoveApp(const std::string& id) override { return s->DeleteClient(id); }

 private:
  StoragePtr s;  // never null
};

}  // namespace

// `storage` must not be null: the operations dereference it without a check.
std::unique_ptr<Service> New(StoragePtr storage) { return std::make_unique<concreteAppService>(std::move(storage)); }

}  // namespace services::app

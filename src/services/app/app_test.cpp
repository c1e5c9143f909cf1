/*
 * Checks that the service adds nothing to the store beneath it. A recording store notes which
 * calls arrive and answers with a status the test chooses, so calls, results and errors can each
 * be compared with what went in. A last test runs the same operations over the memory store, where
 * they have real effects.
 */
#include "services/app/app.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "errors/testing.hpp"
#include "services/storage.hpp"

namespace services::app {
namespace {

using errors::testing::IsOk;
using errors::testing::IsOkAndHolds;
using errors::testing::IsSentinel;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

ClientRecord Named(std::string id, std::string name = "") {
  ClientRecord client;
  client.ID = std::move(id);
  client.Name = std::move(name);
  return client;
}

// Records each call and answers what the test set, to show that the service
// adds nothing of its own.
class RecordingStorage final : public Storage {
 public:
  // The ID is recorded along with the name, so a call sent to the right operation with the wrong
  // argument also shows.
  errors::Status CreateClient(const ClientRecord& client) override {
    calls.push_back("CreateClient " + client.ID);
    return status;
  }
  errors::Result<ClientRecord> GetClient(const std::string& id) override {
    calls.push_back("GetClient " + id);
    // One status drives all operations: while it holds an error, those that return a value fail
    // with it too.
    if (!status) return errors::Fail(status.error());
    return Named(id);
  }
  errors::Result<std::vector<ClientRecord>> ListClients() override {
    calls.push_back("ListClients");
    if (!status) return errors::Fail(status.error());
    return std::vector<ClientRecord>{Named("a"), Named("b")};
  }
  errors::Status DeleteClient(const std::string& id) override {
    calls.push_back("DeleteClient " + id);
    return status;
  }
  // The interface requires this method, but no service operation should reach it; a stray call
  // would show up in `calls`.
  errors::Status CreateConnector(const ConnectorRecord&) override {
    calls.push_back("CreateConnector");
    return status;
  }

  std::vector<std::string> calls;
  errors::Status status = errors::Ok();
};

TEST(Service, PassesEveryOperationStraightThrough) {
  auto storage = std::make_shared<RecordingStorage>();
  auto service = New(storage);
  EXPECT_THAT(service->AddApp(Named("x")), IsOk());
  EXPECT_THAT(service->GetApp("y"), IsOkAndHolds(Field(&ClientRecord::ID, "y")));
  EXPECT_THAT(service->ListApps(), IsOkAndHolds(SizeIs(2)));
  EXPECT_THAT(service->RemoveApp("z"), IsOk());
  // Comparing the whole list catches extra, missing and reordered calls alike.
  EXPECT_EQ(storage->calls,
            (std::vector<std::string>{"CreateClient x", "GetClient y", "ListClients", "DeleteClient z"}));
}

TEST(Service, AnswersTheStoresErrorsUnchanged) {
  auto storage = std::make_shared<RecordingStorage>();
  auto service = New(storage);
  // The test keeps its own pointer to the store, so a status set now takes effect in the service
  // already built.
  storage->status = errors::Fail(ErrNotFound);
  EXPECT_THAT(service->GetApp("y"), IsSentinel(ErrNotFound));
  EXPECT_THAT(service->RemoveApp("y"), IsSentinel(ErrNotFound));
  EXPECT_THAT(service->ListApps(), IsSentinel(ErrNotFound));
  storage->status = errors::Fail(ErrAlreadyExists);
  // An empty record still reaches the store, so the error seen is the store's and not a check made
  // by the service.
  EXPECT_THAT(service->AddApp(ClientRecord{}), IsSentinel(ErrAlreadyExists));
}

TEST(Service, WorksOverTheMemoryStore) {
  auto service = New(NewMemoryStorage());
  ASSERT_TRUE(service->AddApp(Named("app", "App")));
  EXPECT_THAT(service->GetApp("app"), IsOkAndHolds(Field(&ClientRecord::Name, "App")));
  ASSERT_TRUE(service->RemoveApp("app"));
  // The list is empty only if the removal reached the same store that took the addition.
  EXPECT_THAT(service->ListApps(), IsOkAndHolds(IsEmpty()));
}

}  // namespace
}  // namespace services::app

// The provider's /authorize sequence of storage calls (client lookup, new
// request, lookup by the new request's ID) with and without the request's
// HeldLookups: the same answers, errors and debug lines, and with them the
// store is asked only for what the request has not read or written itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "errors/testing.hpp"
#include "internal/model/client.hpp"
#include "internal/storage/held_lookups.hpp"
#include "internal/storage/storage.hpp"
#include "logger/test_fakes.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "mocks/internal/db/fake_storage.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixty-four hex digits, unlike the 36-character UUID text of a request's ID. GetClientByClientID
// is called with both kinds of identifier in these tests, and both must take their own route
// through the adapter.
constexpr std::string_view kClientID = "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b";
constexpr std::string_view kAuthorizeURL = "https://upstream.example/authorize";

// What one run of the sequence gave.
struct Outcome {
  std::string request_id;  // "" when CreateAuthRequest failed
  std::string answer;      // the second lookup's client ID, or its error text
  // Cut before "&state=", because the rest of the URL can differ from run to run and would spoil
  // the comparison of two outcomes.
  std::string login_url;
  // True when the second lookup's client carries the new request and that request points at the
  // very Backend object the storage initialised, not at an equal copy.
  bool backend_attached = false;
  // The store methods reached, in call order; an answer given from memory leaves no entry here.
  std::vector<std::string> calls;
  std::string log;  // with the request's ID replaced by "<id>"
};

// Builds a Storage over a fake store that knows two backends and one client, while just one of the
// backends gets an initialised OIDC client. Run plays the /authorize sequence against it and
// condenses the result into an Outcome, so that runs with and without held lookups can be compared
// field by field.
class HeldLookupsTest : public logger::testing::CapturingLoggerTest {
 protected:
  void SetUp() override {
    CapturingLoggerTest::SetUp();
    backend_.ID = *uuid::NewRandom();
    backend_.Name = "upstream";
    backend_.Config.Issuer = "https://upstream.example";
    backend_.Config.ClientID = "hbg";
    backend_.Config.ClientSecret = "backend-secret";
    backend_.Config.RedirectURI = "http://localhost:5000/callback";
    State().backends.push_back(backend_);

    // Copies every setting of the first backend and changes the ID and name, so a different result
    // can come just from its absence in the map of initialised clients below.
    late_ = backend_;
    late_.ID = *uuid::NewRandom();
    late_.Name = "late";  // stored after start-up: not initialised
    State().backends.push_back(late_);

    model::ClientConfig app;
    app.ID = std::string(kClientID);
    app.Secret = "app-secret";
    app.RedirectURIs = {"https://app.example/cb"};
    app.Name = "Example";
    State().clients.emplace(app.ID, app);

    auto oidc_client = mocks::client::NewOfflineClient(backend_, std::string(kAuthorizeURL));
    ASSERT_TRUE(oidc_client) << oidc_client.error().Text();
    BackendClients backends;
    backends.emplace(backend_.ID, std::move(*oidc_client));
    // The storage shares local_ with the fixture, so rows added and calls cleared through State()
    // later on are the ones the adapter sees.
    storage_ = std::make_unique<Storage>(local_, std::move(backends));
  }

  mocks::db::FakeState& State() { return local_->State(); }

  // The provider's three calls at /authorize for `backend_name`, as the
  // backend-selection interceptor sets the context up (with or without the
  // held lookups).
  Outcome Run(const std::string& backend_name, bool held) {
    // The fake store and the captured log live as long as the fixture and keep growing. Clearing
    // the calls and remembering the log's length limits the outcome to this run.
    State().calls.clear();
    const std::size_t log_before = out_->Text().size();
    context::Context ctx =
        context::Context::Background().WithValue(std::string(kBackendNameKey), std::string(backend_name));
    // A new object for each run, as for a new request; reusing one would let an earlier run's
    // client or request answer this one's lookups.
    if (held) ctx = ctx.WithValue(std::string(kHeldLookupsKey), std::make_shared<HeldLookups>());

    Outcome out;
    oidc::op::ParsedAuthRequest p;
    p.client_id = std::string(kClientID);
    p.scope = {"openid"};
    p.response_type = "code";
    p.redirect_uri = "https://app.example/cb";
    p.state = "client-state";
    // With held lookups in the context, this read is what fills in the client that the second
    // lookup later reuses.
    auto first = storage_->GetClientByClientID(ctx, p.client_id);
    EXPECT_TRUE(first) << first.error().Text();
    auto created = storage_->CreateAuthRequest(ctx, p, "");
    if (created) {
      out.request_id = (*created)->GetID();
      // For a request just created, GetClientID gives the request's own ID rather than the
      // application's, which is why the expected log shows the second selection with "<id>".
      auto second = storage_->GetClientByClientID(ctx, (*created)->GetClientID());
      if (second) {
        const auto& client = dynamic_cast<const model::Client&>(**second);
        out.answer = client.GetID();
        // The Backend pointers are compared by address. The && order matters: without an attached
        // request the later operands, which dereference it, are not evaluated.
        out.backend_attached = client.AuthRequest != nullptr &&
                               client.AuthRequest->Backend == storage_->InitializedBackends().at(backend_.ID).get() &&
                               client.AuthRequest->GetID() == out.request_id;
        auto url = client.LoginURL(out.request_id);
        EXPECT_TRUE(url);
        // If "&state=" is absent, find gives npos and substr keeps the whole URL.
        if (url) out.login_url = url->substr(0, url->find("&state="));
      } else {
        out.answer = second.error().Text();
      }
    } else {
      out.answer = created.error().Text();
    }
    out.calls = State().calls;
    out.log = out_->Text().substr(log_before);
    if (!out.request_id.empty()) {
      // Request IDs are random, so two runs' logs would differ without this replacement. The
      // search resumes at the replaced position, and it ends because "<id>" cannot contain the
      // 36-character ID again.
      for (std::size_t at = 0; (at = out.log.find(out.request_id, at)) != std::string::npos;) {
        out.log.replace(at, out.request_id.size(), "<id>");
      }
      // Error texts may quote the request's ID as well, so the answer gets the same treatment.
      for (std::size_t at = 0; (at = out.answer.find(out.request_id, at)) != std::string::npos;) {
        out.answer.replace(at, out.request_id.size(), "<id>");
      }
    }
    return out;
  }

  client::Backend backend_;
  client::Backend late_;
  std::shared_ptr<mocks::db::FakeStorage> local_ = std::make_shared<mocks::db::FakeStorage>();
  std::unique_ptr<Storage> storage_;
};

TEST_F(HeldLookupsTest, SameAnswersAndDebugLinesWithFewerReads) {
  struct Case {
    std::string_view name;
    std::string backend;
    std::string want_answer;  // "<id>" stands for the new request's ID
    std::vector<std::string> calls_without;
    std::vector<std::string> calls_with;
  };
  // In the first two cases the last three calls of calls_without are the second lookup, and held
  // lookups save exactly those. The late backend must still fail with the same text, although
  // nothing is read again. For the unknown backend CreateAuthRequest fails before storing
  // anything, so there is no second lookup to save and both lists are equal.
  const Case cases[] = {
      {"initialised backend",
       "upstream",
       std::string(kClientID),
       {"GetClientByID", "GetBackendByName", "CreateAuthRequest", "GetAuthRequestByID", "GetBackendByID",
        "GetClientByID"},
       {"GetClientByID", "GetBackendByName", "CreateAuthRequest"}},
      {"backend added after start-up",
       "late",
       "no initialized backend for ID " + late_.ID.String(),
       {"GetClientByID", "GetBackendByName", "CreateAuthRequest", "GetAuthRequestByID", "GetBackendByID",
        "GetClientByID"},
       {"GetClientByID", "GetBackendByName", "CreateAuthRequest"}},
      {"unknown backend",
       "nobody",
       "failed to get backend: backend not found",
       {"GetClientByID", "GetBackendByName"},
       {"GetClientByID", "GetBackendByName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run without held lookups sets the baseline: its answer is checked against the table, and
    // the other run is then checked against it.
    const Outcome without = Run(c.backend, false);
    const Outcome with = Run(c.backend, true);
    EXPECT_EQ(without.answer, c.want_answer);
    EXPECT_EQ(with.answer, without.answer);
    EXPECT_EQ(with.backend_attached, without.backend_attached);
    EXPECT_EQ(with.login_url, without.login_url);
    EXPECT_EQ(with.log, without.log);
    EXPECT_THAT(without.calls, ElementsAreArray(c.calls_without));
    EXPECT_THAT(with.calls, ElementsAreArray(c.calls_with));
  }
  // The comparisons above would also hold if both runs lost the backend or a debug line, so one
  // good outcome is checked against fixed values.
  const Outcome ok = Run("upstream", true);
  EXPECT_TRUE(ok.backend_attached);
  EXPECT_THAT(ok.login_url, StartsWith(std::string(kAuthorizeURL) + "?client_id=hbg&redirect_uri="));
  EXPECT_THAT(ok.log, HasSubstr("\tSelecting client app with ID " + std::string(kClientID) + "\n"));
  EXPECT_THAT(ok.log, HasSubstr("\tCreated a new auth request for backend upstream\n"));
  EXPECT_THAT(ok.log, HasSubstr("\tSelecting client app with ID <id>\n"));
  EXPECT_THAT(ok.log, HasSubstr("\tTrying to get client details from auth request\n"));
}

// A lookup by another request's ID, or of another client, is not answered
// from what this request holds.
TEST_F(HeldLookupsTest, OtherRequestsAreStillRead) {
  // Put straight into the fake store, bypassing CreateAuthRequest, so the context below cannot be
  // holding it.
  model::AuthRequest other;
  oidc::op::ParsedAuthRequest p;
  p.client_id = std::string(kClientID);
  p.redirect_uri = "https://app.example/cb";
  ASSERT_TRUE(other.FromOIDCAuthRequest(p, backend_.ID));
  State().requests.emplace(other.ID, other);

  const context::Context ctx = context::Context::Background()
                                   .WithValue(std::string(kBackendNameKey), std::string("upstream"))
                                   .WithValue(std::string(kHeldLookupsKey), std::make_shared<HeldLookups>());
  // These two calls fill the held client and request; the calls they record are cleared before the
  // lookup under test.
  ASSERT_TRUE(storage_->GetClientByClientID(ctx, kClientID));
  ASSERT_TRUE(storage_->CreateAuthRequest(ctx, p, ""));
  State().calls.clear();
  auto found = storage_->GetClientByClientID(ctx, other.ID.String());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(dynamic_cast<const model::Client&>(**found).AuthRequest->ID, other.ID);
  // The client of the other request is the one already held: not read again.
  EXPECT_THAT(State().calls, ElementsAre("GetAuthRequestByID", "GetBackendByID"));

  // The stored request now names a client other than the held one, and the store has no such
  // client. The lookup must go on to GetClientByID and report its failure instead of handing out
  // the held application.
  State().requests.find(other.ID)->second.ClientID = "gone";
  State().calls.clear();
  auto gone = storage_->GetClientByClientID(ctx, other.ID.String());
  EXPECT_THAT(gone, errors::testing::HasErrText("failed to get associated client from local storage: not found"));
  EXPECT_THAT(State().calls, ElementsAre("GetAuthRequestByID", "GetBackendByID", "GetClientByID"));
}

}  // namespace
}  // namespace internal::storage

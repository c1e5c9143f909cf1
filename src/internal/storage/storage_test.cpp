/*
 * Exercises the storage adapter against a fake local store, checking three things in most tests:
 * the result, the exact error text and the ordered list of store calls. The fixture seeds one
 * backend and one client application, then hands the adapter a ready client for that backend.
 * Tests share the fake's state with the adapter, so they plant rows or failures before a call and
 * read back the recorded calls and stored rows after it. No login settings are given, which is why
 * the token operations answer as not implemented in the last tests.
 */
#include "internal/storage/storage.hpp"

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "internal/db/backend/backend.hpp"
#include "internal/db/client/client.hpp"
#include "logger/test_fakes.hpp"
#include "mocks/internal/client/fake_discovery.hpp"
#include "mocks/internal/db/fake_storage.hpp"
#include "oidc/op/oauth_error.hpp"
#include "uuid/uuid.hpp"

namespace internal::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The form the application commands generate client identifiers in.
constexpr std::string_view kClientID = "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b";
// Passed to the offline backend client in SetUp; the login URLs built later must start with it.
constexpr std::string_view kAuthorizeURL = "https://upstream.example/authorize";

// Each test gets a fresh fixture, so planted rows, failures and recorded calls never carry over
// from one test to another. The captured log text is read through out_.
class StorageTest : public logger::testing::CapturingLoggerTest {
 protected:
  // Fills backend_ completely before it is used, because the store and the offline client both
  // receive it as it stands at that moment.
  void SetUp() override {
    CapturingLoggerTest::SetUp();
    // A new random ID for every test. The same ID keys the row in the store and the client in the
    // adapter's map, which is how the adapter gets from one to the other.
    backend_.ID = *uuid::NewRandom();
    backend_.Name = "upstream";
    backend_.Config.Issuer = "https://upstream.example";
    // The identifier used towards the upstream provider, distinct from kClientID, which names the
    // application. It is the one that shows up in login URLs, as client_id=hbg.
    backend_.Config.ClientID = "hbg";
    backend_.Config.ClientSecret = "backend-secret";
    backend_.Config.RedirectURI = "http://localhost:5000/callback";
    // The store gets a copy, so a later change to backend_ would not reach it.
    State().backends.push_back(backend_);

    model::ClientConfig app;
    app.ID = std::string(kClientID);
    app.Secret = "app-secret";
    app.RedirectURIs = {"https://app.example/cb"};
    app.Name = "Example";
    // The map key has to equal app.ID, since lookups go by key while the returned client reports
    // the ID from the value.
    State().clients.emplace(app.ID, app);

    auto oidc_client = mocks::client::NewOfflineClient(backend_, std::string(kAuthorizeURL));
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so the dereference
    // below never sees a failed result.
    ASSERT_TRUE(oidc_client) << oidc_client.error().Text();
    internal::storage::BackendClients backends;
    backends.emplace(backend_.ID, std::move(*oidc_client));
    // Replaces the adapter made by the member initializer, which knew no backend clients. Both are
    // built on local_, so State() still shows what the new one does.
    storage_ = std::make_unique<Storage>(local_, std::move(backends));
  }

  // Returns the live state and not a snapshot: writes take effect on the adapter's next store
  // call.
  mocks::db::FakeState& State() { return local_->State(); }

  // Taking a std::string matters: the adapter accepts the name only when the stored value has
  // exactly that type, and a literal passed here is converted before it goes into the context.
  static context::Context WithBackend(std::string name) {
    return context::Context::Background().WithValue(std::string(kBackendNameKey), std::move(name));
  }

  // A request that fits the seeded application: its client_id and redirect_uri are the registered
  // ones. Tests alter single fields to provoke a failure.
  static oidc::op::ParsedAuthRequest Parsed() {
    oidc::op::ParsedAuthRequest p;
    p.client_id = std::string(kClientID);
    p.scope = {"openid", "profile"};
    p.response_type = "code";
    p.redirect_uri = "https://app.example/cb";
    p.state = "client-state";
    p.nonce = "nonce";
    return p;
  }

  // Stores a request for `backend_id` as CreateAuthRequest would.
  uuid::UUID StoreRequest(const uuid::UUID& backend_id, std::string client_id = std::string(kClientID)) {
    // Writes to the fake's state directly, so planting a request leaves no entry in State().calls.
    model::AuthRequest r;
    auto parsed = Parsed();
    parsed.client_id = std::move(client_id);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and this
    // function returns the ID.
    EXPECT_TRUE(r.FromOIDCAuthRequest(parsed, backend_id));
    State().requests.emplace(r.ID, r);
    return r.ID;
  }

  client::Backend backend_;
  // Must be declared before storage_, whose initializer uses it; members are initialized in order
  // of declaration.
  std::shared_ptr<mocks::db::FakeStorage> local_ = std::make_shared<mocks::db::FakeStorage>();
  std::unique_ptr<Storage> storage_ = std::make_unique<Storage>(local_);
};

TEST_F(StorageTest, CreateAuthRequestNeedsABackendNameInTheContext) {
  const context::Context background = context::Context::Background();
  // Five ways to miss: no value, another key, an int, a string_view and a C string. The last two
  // carry the right text under the right key and still fail, since the value is looked up by its
  // exact type.
  const context::Context cases[] = {
      background,
      background.WithValue("other", std::string("upstream")),
      background.WithValue(std::string(kBackendNameKey), 42),
      background.WithValue(std::string(kBackendNameKey), std::string_view("upstream")),
      background.WithValue(std::string(kBackendNameKey), "upstream"),  // a C string, not a std::string
  };
  for (const auto& ctx : cases) {
    auto created = storage_->CreateAuthRequest(ctx, Parsed(), "");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Text(), "no backend name provided");
  }
  // Checked after the loop, so it covers all five contexts: the name is checked before the store
  // is touched.
  EXPECT_THAT(State().calls, IsEmpty());
  EXPECT_THAT(State().requests, IsEmpty());
}

TEST_F(StorageTest, CreateAuthRequestWithUnknownBackendStoresNothing) {
  auto created = storage_->CreateAuthRequest(WithBackend("nobody"), Parsed(), "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to get backend: backend not found");
  // The wrapping adds text in front but keeps the cause, so callers can still tell a missing
  // backend from other failures.
  EXPECT_TRUE(errors::Is(created.error(), db::backend::ErrNotFound));
  EXPECT_THAT(State().calls, ElementsAre("GetBackendByName"));
  EXPECT_THAT(State().requests, IsEmpty());
}

TEST_F(StorageTest, CreateAuthRequestReportsAFailedSave) {
  // Failures are keyed by the store method's name. The backend lookup still succeeds, so the error
  // comes from the save and carries that step's prefix.
  State().failures.emplace("CreateAuthRequest", errors::New("failed to insert in DB: database is locked"));
  auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "failed to save auth request: failed to insert in DB: database is locked");
  EXPECT_THAT(State().requests, IsEmpty());
}

TEST_F(StorageTest, CreateAuthRequestStoresARequestBoundToTheNamedBackend) {
  auto created = storage_->CreateAuthRequest(WithBackend("upstream"), Parsed(), "user-from-hint");
  ASSERT_TRUE(created) << created.error().Text();
  // The first star opens the result, the second the pointer in it. A cast to a reference throws on
  // the wrong type, which fails the test.
  const auto& request = dynamic_cast<const model::AuthRequest&>(**created);
  // A new request carries only the backend's ID. The pointer is filled in when the request is
  // later found through GetClientByClientID.
  EXPECT_EQ(request.Backend, nullptr);
  EXPECT_EQ(request.BackendID, backend_.ID);

  ASSERT_EQ(State().requests.size(), 1U);
  // The size assertion above is what makes begin() valid here.
  const model::AuthRequest& stored = State().requests.begin()->second;
  EXPECT_EQ(stored.ID, request.ID);
  EXPECT_EQ(stored.BackendID, backend_.ID);
  EXPECT_EQ(stored.ClientID, kClientID);
  EXPECT_THAT(stored.Scopes, ElementsAre("openid", "profile"));
  EXPECT_TRUE(request.UserID.IsNil());  // the user ID argument leaves no trace
  // The subject is the user ID as text, so a request nobody has logged in to yet shows the nil
  // UUID.
  EXPECT_EQ(request.GetSubject(), "00000000-0000-0000-0000-000000000000");
  EXPECT_THAT(State().calls, ElementsAre("GetBackendByName", "CreateAuthRequest"));

  const std::string log = out_->Text();
  EXPECT_THAT(log, HasSubstr("\tCreating a new auth request\n"));
  EXPECT_THAT(log, HasSubstr("\tCreated a new auth request for backend upstream\n"));
}

// kClientID has 64 hex digits, which is no UUID form, so the lookup goes straight to the client
// table. With no request attached, the login URL is an empty string and not an error.
TEST_F(StorageTest, PlainIdentifierReadsTheClientTable) {
  auto found = storage_->GetClientByClientID(context::Context::Background(), kClientID);
  ASSERT_TRUE(found) << found.error().Text();
  const auto& client = dynamic_cast<const model::Client&>(**found);
  EXPECT_EQ(client.GetID(), kClientID);
  EXPECT_EQ(client.AuthRequest, nullptr);
  EXPECT_EQ(*client.LoginURL(""), "");
  EXPECT_THAT(State().calls, ElementsAre("GetClientByID"));
  EXPECT_THAT(out_->Text(), HasSubstr(std::string("\tSelecting client app with ID ") + std::string(kClientID) + "\n"));
}

TEST_F(StorageTest, UnknownPlainIdentifierNamesItAndKeepsNotFound) {
  auto found = storage_->GetClientByClientID(context::Context::Background(), "no-such-app");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "failed to get client no-such-app from local storage: not found");
  EXPECT_TRUE(errors::Is(found.error(), db::client::ErrNotFound));
}

// Every spelling the UUID parser accepts has to lead to the same stored request.
TEST_F(StorageTest, UUIDShapedIdentifiersAreRequestIDs) {
  const uuid::UUID id = StoreRequest(backend_.ID);
  const std::string canonical = id.String();
  std::string bare;
  for (const char c : canonical) {
    if (c != '-') bare += c;
  }
  std::string upper = canonical;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lengths are 36, 32, 36, 38, 38, 45 and 45 characters. The fifth form shows that the
  // enclosing brackets need not match, and the last that the urn prefix may be in upper case.
  const std::string forms[] = {
      canonical,          bare, upper, "{" + canonical + "}", "(" + canonical + "]", "urn:uuid:" + canonical,
      "URN:UUID:" + upper};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    // Cleared for each form, so the list below holds the calls of this lookup alone.
    State().calls.clear();
    auto found = storage_->GetClientByClientID(context::Context::Background(), form);
    ASSERT_TRUE(found) << found.error().Text();
    const auto& client = dynamic_cast<const model::Client&>(**found);
    ASSERT_NE(client.AuthRequest, nullptr);
    EXPECT_EQ(client.AuthRequest->ID, id);
    EXPECT_THAT(State().calls, ElementsAre("GetAuthRequestByID", "GetBackendByID", "GetClientByID"));
  }
}

TEST_F(StorageTest, ClientRegisteredUnderAUUIDShapedIdentifierIsNotFound) {
  // The 32-digit form parses as a UUID, so this lookup never reaches the
  // client table.
  const std::string app_id = "0123456789abcdef0123456789abcdef";
  model::ClientConfig app;
  app.ID = app_id;
  // The client really is in the table, so the failure comes from how the identifier is routed and
  // not from a missing row.
  State().clients.emplace(app_id, app);
  auto found = storage_->GetClientByClientID(context::Context::Background(), app_id);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(),
            "failed to get authRequest from local storage: failed to get auth request from DB: sql: no rows in "
            "result set");
  EXPECT_THAT(State().calls, ElementsAre("GetAuthRequestByID"));
}

TEST_F(StorageTest, NearlyUUIDShapedIdentifiersAreClientIDs) {
  const std::string canonical = uuid::NewRandom()->String();
  // Each case breaks one parsing rule: 35 characters, 37 characters, a wrong urn prefix, a digit
  // outside hex, an underscore where the first hyphen belongs, and nothing at all.
  const std::string cases[] = {canonical.substr(1),
                               canonical + "x",
                               "urn:uuix:" + canonical,
                               "g" + canonical.substr(1),
                               canonical.substr(0, 8) + "_" + canonical.substr(9),
                               ""};
  for (const auto& id : cases) {
    State().calls.clear();
    auto found = storage_->GetClientByClientID(context::Context::Background(), id);
    ASSERT_FALSE(found) << id;
    // The identifier is quoted unchanged. For the empty one the text has two spaces in a row,
    // between "client" and "from".
    EXPECT_EQ(found.error().Text(), "failed to get client " + id + " from local storage: not found");
    EXPECT_THAT(State().calls, ElementsAre("GetClientByID")) << id;
  }
}

TEST_F(StorageTest, RequestIDAttachesTheRequestAndItsBackend) {
  const uuid::UUID id = StoreRequest(backend_.ID);
  auto found = storage_->GetClientByClientID(context::Context::Background(), id.String());
  ASSERT_TRUE(found) << found.error().Text();
  const auto& client = dynamic_cast<const model::Client&>(**found);
  EXPECT_EQ(client.GetID(), kClientID);
  EXPECT_THAT(client.RedirectURIs(), ElementsAre("https://app.example/cb"));
  ASSERT_NE(client.AuthRequest, nullptr);
  // The request points at the very client object the adapter holds, not at a copy, so the pointers
  // are compared.
  EXPECT_EQ(client.AuthRequest->Backend, storage_->InitializedBackends().at(backend_.ID).get());

  auto first = client.LoginURL(id.String());
  auto second = client.LoginURL(id.String());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_THAT(*first, StartsWith(std::string(kAuthorizeURL) + "?client_id=hbg&redirect_uri="));
  // Two calls for the same request must not give the same URL, so a caller cannot compare or cache
  // login URLs.
  EXPECT_NE(*first, *second);
  EXPECT_THAT(out_->Text(), HasSubstr("\tTrying to get client details from auth request\n"));
}

TEST_F(StorageTest, RequestPathStopsAtTheFirstFailure) {
  const uuid::UUID late_backend = *uuid::NewRandom();  // stored after start-up: not initialised
  // A row added after SetUp built the adapter: the store can find this backend, but the adapter
  // has no client for it.
  client::Backend late = backend_;
  late.ID = late_backend;
  late.Name = "late";
  State().backends.push_back(late);

  struct Case {
    std::string_view name;
    // Run inside the loop and not while the table is built, so each case plants its request just
    // before its lookup.
    std::function<uuid::UUID()> arrange;
    std::string want;  // "%s" stands for the request's backend ID
    std::vector<std::string> calls;
    const errors::Sentinel* identity;
  };
  // Each row lets the lookup get one step further, and the expected calls show where it stopped.
  // In the last row all three store lookups succeed and only then does the missing backend client
  // show.
  const Case cases[] = {
      {"no request",
       [] { return *uuid::NewRandom(); },
       "failed to get authRequest from local storage: failed to get auth request from DB: sql: no rows in result set",
       {"GetAuthRequestByID"},
       nullptr},
      {"no backend",
       [&] { return StoreRequest(*uuid::NewRandom()); },
       "failed to get associated backend from local storage: backend not found",
       {"GetAuthRequestByID", "GetBackendByID"},
       &db::backend::ErrNotFound},
      {"no client",
       [&] { return StoreRequest(backend_.ID, "gone"); },
       "failed to get associated client from local storage: not found",
       {"GetAuthRequestByID", "GetBackendByID", "GetClientByID"},
       &db::client::ErrNotFound},
      {"backend added after start-up",
       [&] { return StoreRequest(late_backend); },
       "no initialized backend for ID " + late_backend.String(),
       {"GetAuthRequestByID", "GetBackendByID", "GetClientByID"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uuid::UUID id = c.arrange();
    // Comes after arrange, so that only the lookup itself is recorded.
    State().calls.clear();
    auto found = storage_->GetClientByClientID(context::Context::Background(), id.String());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Text(), c.want);
    EXPECT_EQ(State().calls, c.calls);
    // Null means that the case promises only its text and no sentinel to test for.
    if (c.identity != nullptr) {
      EXPECT_TRUE(errors::Is(found.error(), *c.identity));
    }
  }
}

TEST_F(StorageTest, RevokeTokenSucceeds) {
  // The return value is an optional error, so nullopt means success. Without login settings the
  // arguments make no difference, as the second call with empty ones shows.
  EXPECT_EQ(storage_->RevokeToken(context::Context::Background(), "token", "user", "client"), std::nullopt);
  EXPECT_EQ(storage_->RevokeToken(context::Context::Background(), "", "", ""), std::nullopt);
}

TEST_F(StorageTest, EveryOtherOperationIsNotImplemented) {
  const context::Context ctx = context::Context::Background();
  // Calls go through the interface, as the provider makes them.
  oidc::op::Storage& s = *storage_;
  oidc::op::IntrospectionResponse introspection;
  oidc::op::UserInfo userinfo;
  const oidc::op::TokenRequest token_request;
  const std::vector<std::string> scopes = {"openid"};
  // Works for plain statuses and for results with a value. A success turns into a text that no
  // expected message equals, so an operation that starts to work fails this test.
  const auto error_of = [](const auto& result) -> std::string {
    return result ? std::string("<success>") : result.error().Text();
  };
  // The calls are wrapped so that each runs in the loop below. The name is also the start of the
  // expected message, so it must match the operation exactly.
  const std::vector<std::pair<std::string_view, std::function<std::string()>>> cases = {
      {"AuthRequestByCode", [&] { return error_of(s.AuthRequestByCode(ctx, "code")); }},
      {"AuthRequestByID", [&] { return error_of(s.AuthRequestByID(ctx, uuid::NewRandom()->String())); }},
      {"AuthorizeClientIDSecret", [&] { return error_of(s.AuthorizeClientIDSecret(ctx, kClientID, "app-secret")); }},
      {"CreateAccessAndRefreshTokens",
       [&] { return error_of(s.CreateAccessAndRefreshTokens(ctx, token_request, "refresh")); }},
      {"CreateAccessToken", [&] { return error_of(s.CreateAccessToken(ctx, token_request)); }},
      {"DeleteAuthRequest", [&] { return error_of(s.DeleteAuthRequest(ctx, "id")); }},
      {"GetKeyByIDAndClientID", [&] { return error_of(s.GetKeyByIDAndClientID(ctx, "kid", kClientID)); }},
      {"GetPrivateClaimsFromScopes",
       [&] { return error_of(s.GetPrivateClaimsFromScopes(ctx, "user", kClientID, scopes)); }},
      {"GetRefreshTokenInfo", [&] { return error_of(s.GetRefreshTokenInfo(ctx, kClientID, "token")); }},
      {"Health", [&] { return error_of(s.Health(ctx)); }},
      {"KeySet", [&] { return error_of(s.KeySet(ctx)); }},
      {"SaveAuthCode", [&] { return error_of(s.SaveAuthCode(ctx, "id", "code")); }},
      {"SetIntrospectionFromToken",
       [&] { return error_of(s.SetIntrospectionFromToken(ctx, introspection, "token", "sub", kClientID)); }},
      {"SetUserinfoFromScopes",
       [&] { return error_of(s.SetUserinfoFromScopes(ctx, userinfo, "user", kClientID, scopes)); }},
      {"SetUserinfoFromToken",
       [&] { return error_of(s.SetUserinfoFromToken(ctx, userinfo, "token", "sub", "origin")); }},
      {"SignatureAlgorithms", [&] { return error_of(s.SignatureAlgorithms(ctx)); }},
      {"SigningKey", [&] { return error_of(s.SigningKey(ctx)); }},
      {"TerminateSession", [&] { return error_of(s.TerminateSession(ctx, "user", kClientID)); }},
      {"TokenRequestByRefreshToken", [&] { return error_of(s.TokenRequestByRefreshToken(ctx, "refresh")); }},
      {"ValidateJWTProfileScopes", [&] { return error_of(s.ValidateJWTProfileScopes(ctx, "user", scopes)); }},
  };
  ASSERT_EQ(cases.size(), 20U);  // 23 operations, 3 of them implemented
  for (const auto& [name, call] : cases) {
    EXPECT_EQ(call(), std::string(name) + " is not implemented");
  }
  EXPECT_TRUE(errors::Is(s.Health(ctx).error(), oidc::op::ErrNotImplemented));
  EXPECT_THAT(State().calls, IsEmpty());  // nothing reaches the local store
}

}  // namespace
}  // namespace internal::storage

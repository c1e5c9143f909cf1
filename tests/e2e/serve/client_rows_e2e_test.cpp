// A client row entered by hand with SQL rather than with `app add`: SQLite
// stores a quoted literal as TEXT where the store writes a BLOB. Both readers
// of the row, /authorize (the local SQL store) and `app show` (the
// client-application store), serve it; a row that holds no list of redirect
// URIs fails both.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_harness.hpp"

namespace serve_e2e {
namespace {

class ClientRowsTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Migrate());
    ASSERT_NO_FATAL_FAILURE(AddBackend(kBackend, upstream_.URL(), kBackendClientID));
    // Any `app` command creates the store's tables.
    const Outcome none = Exec({"app", "show"});
    ASSERT_EQ(none.status, 0) << none.out << none.err;
    ASSERT_EQ(none.out, "No app configured\n");
  }

  // Inserts client `kClientID` with `redirect_uris` and `trusted_peers` as
  // the SQL literals given, and checks how SQLite stored them.
  void InsertClient(const std::string& redirect_uris, const std::string& trusted_peers, const std::string& types) {
    Database db(db_file_);
    const auto failed = db.Exec(
        "INSERT INTO client (id, secret, redirect_uris, trusted_peers, public, name, logo_url) VALUES ('" +
        std::string(kClientID) + "', 'app-secret', " + redirect_uris + ", " + trusted_peers + ", 0, 'Typed app', '')");
    ASSERT_FALSE(failed) << *failed;
    const auto rows = db.Query("SELECT typeof(redirect_uris) || ',' || typeof(trusted_peers) FROM client");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0][0], types);
  }
};

TEST_F(ClientRowsTest, TextListsAreServedAndShown) {
  ASSERT_NO_FATAL_FAILURE(
      InsertClient(R"('["https://app.example/cb", "https://app.example/q?z=1"]')", "'null'", "text,text"));

  const Outcome list = Exec({"app", "show"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, std::string("\t - ") + kClientID + ": (Typed app)\n");
  const Outcome show = Exec({"app", "show", kClientID});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, std::string("App config:\n\t- Name: Typed app\n\t- ID: ") + kClientID +
                          "\n\t- Client secret: ********\n\t- Redirect URIs: \n\t\t- https://app.example/cb\n\t\t- "
                          "https://app.example/q?z=1\n");

  ASSERT_NO_FATAL_FAILURE(StartServe());
  for (const std::string redirect : {"https%3A%2F%2Fapp.example%2Fcb", "https%3A%2F%2Fapp.example%2Fq%3Fz%3D1"}) {
    SCOPED_TRACE(redirect);
    auto r = Get(std::string("/authorize?client_id=") + kClientID + "&redirect_uri=" + redirect +
                 "&response_type=code&scope=openid&state=st&connector_id=" + kBackend);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 302) << r->raw;
    EXPECT_TRUE(r->header.Get("Location").starts_with(upstream_.URL("/auth") + "?client_id=" + kBackendClientID))
        << r->header.Get("Location");
  }
  Database db(db_file_);
  EXPECT_EQ(db.Count("auth_request_2"), 2);
}

TEST_F(ClientRowsTest, TextThatIsNoListFailsBothReaders) {
  ASSERT_NO_FATAL_FAILURE(InsertClient("'https://app.example/cb'", "'null'", "text,text"));

  const Outcome show = Exec({"app", "show", kClientID});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_TRUE(show.err.starts_with(std::string("Failed to get config for app ") + kClientID +
                                   ": \"get client: sql: Scan error on column index 2, name "
                                   "\\\"redirect_uris\\\": unmarshal: invalid string list: "))
      << show.err;
  const Outcome list = Exec({"app", "show"});
  EXPECT_EQ(list.status, 1);
  EXPECT_TRUE(list.err.starts_with("Failed to list apps: \"get client: sql: Scan error on column index 2")) << list.err;

  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto r = Get("/authorize?" + AuthorizeQuery());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400) << r->raw;
  EXPECT_EQ(r->body, "unable to retrieve client by id\n");
  Database db(db_file_);
  EXPECT_EQ(db.Count("auth_request_2"), 0);
}

}  // namespace
}  // namespace serve_e2e

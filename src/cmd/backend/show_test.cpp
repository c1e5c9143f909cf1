// `backend show` runs in-process through its command tree, against a real
// SQLite file with the migration set applied.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cmd/backend/backend.hpp"
#include "internal/client/backend.hpp"
#include "internal/db/test_support.hpp"
#include "uuid/uuid.hpp"

namespace cmd::backend {
namespace {

// Holds what one in-process run leaves behind. The status starts at -1, so a run that never sets
// it cannot pass for the 0 expected on success.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class BackendShowTest : public internal::db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Migrate();
    // Only what the test sets: the configuration reads the environment.
    ::clearenv();
    ::setenv("STORAGE_TYPE", "sqlite", 1);
    ::setenv("STORAGE_PATH", file_.c_str(), 1);
  }

  // Builds a new command tree for each run, so a flag such as `--show-secrets` cannot carry over
  // to the next call. The arguments start after the program name.
  Outcome Execute(const std::vector<std::string>& args) {
    auto root = std::make_unique<cli::Command>("hearthbraidgate", "tagline", "long");
    Register(*root);
    std::ostringstream out, err;
    Outcome run;
    run.status = root->Execute(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
  }
};

TEST_F(BackendShowTest, EscapesWhatWouldActOnTheTerminal) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  // The "evil" name imitates a row of the listing: printed raw, it would show a backend that does
  // not exist. Its expected text contains `)"`, which would end a plain raw string, hence the x
  // delimiter.
  static constexpr Case kCases[] = {
      // Ordinary names print as stored, quotes, backslashes and UTF-8 included.
      {"corp", "corp"},
      {"Zoë's \"idp\" \\ one", "Zoë's \"idp\" \\ one"},
      // Anything else is quoted with escapes; the stored value is untouched.
      {"evil\n\t - forged: (line)", R"x("evil\n\t - forged: (line)")x"},
      {"\x1b[2Jcleared", R"("\x1b[2Jcleared")"},
      {"back\rspace\x7f", R"("back\rspace\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
  };
  const auto db = store_->BackendStorage();
  for (const Case& c : kCases) {
    internal::client::Backend backend;
    backend.ID = *uuid::NewRandom();
    backend.Name = std::string(c.name);
    backend.Config.Issuer = "https://idp.example/\x1b]0;title\a";
    backend.Config.ClientID = "cid\t1";
    backend.Config.ClientSecret = "s\x1b";
    backend.Config.RedirectURI = "http://localhost:5000/callback";
    ASSERT_TRUE(db->AddBackend(ctx_, backend));
    const std::string id = backend.ID.String();
    const std::string issuer = R"("https://idp.example/\x1b]0;title\a")";

    // The lookup takes the name exactly as stored; the escaped form exists only in the output.
    const Outcome one = Execute({"backend", "show", "--show-secrets", std::string(c.name)});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "Backend config:\n\t- ID: " + id + "\n\t- Name: " + std::string(c.shown) +
                           "\n\t- Issuer: " + issuer +
                           "\n\t- Client ID: \"cid\\t1\"\n\t- Client secret: \"s\\x1b\"\n"
                           "\t- Redirect URI: http://localhost:5000/callback\n");
    // The mask has eight asterisks for a two-byte secret, so it does not give away the length.
    const Outcome masked = Execute({"backend", "show", std::string(c.name)});
    EXPECT_NE(masked.out.find("\t- Client secret: ********\n"), std::string::npos) << masked.out;

    // Earlier cases stay in the database and the listing grows with each round, so this looks for
    // one row instead of comparing the whole output.
    const Outcome listed = Execute({"backend", "show"});
    EXPECT_NE(listed.out.find("\t - " + id + ": (" + std::string(c.shown) + ") - " + issuer + "\n"), std::string::npos)
        << listed.out;

    // Reads the column directly by SQL, so a name escaped on its way into the database would fail
    // here even if it printed correctly.
    EXPECT_EQ(QueryText("SELECT name FROM backend WHERE id = '" + id + "'"), c.name);
  }
}

}  // namespace
}  // namespace cmd::backend

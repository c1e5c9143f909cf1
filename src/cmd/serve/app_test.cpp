// The serve application's start-up failures: each one ends Build with its
// own text, and EndWithFailure brings it to the operator, in console and in
// JSON lines: as a fatal log entry, or (for the failures every command tells
// on standard error) as that plain line, which JSON lines also log. Real
// SQLite files, real sockets on 127.0.0.1.

#include "cmd/serve/app.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/crypto_key.hpp"
#include "config/log_format.hpp"
#include "internal/db/test_support.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"
#include "logger/test_fakes.hpp"
#include "uuid/uuid.hpp"

namespace cmd::serve {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kCryptoKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A TCP port on 127.0.0.1 that nothing listens on: bound, then released.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What a case changes in a working deployment (a migrated SQLite file, a
// memory client store, port 0 on loopback, a configured crypto key).
struct Arrange {
  bool migrate = true;
  // When set, a backend whose issuer is this URL is stored.
  std::string backend_issuer;
  void (*config)(config::AppConfig&) = nullptr;
};

Arrange Unmigrated() {
  Arrange a;
  a.migrate = false;
  return a;
}

Arrange WithBackendAt(std::string issuer) {
  Arrange a;
  a.backend_issuer = std::move(issuer);
  return a;
}

Arrange WithConfig(void (*config)(config::AppConfig&)) {
  Arrange a;
  a.config = config;
  return a;
}

struct FailureCase {
  const char* name;
  Arrange arrange;
  // The failure's whole text, or its start when `prefix_only`.
  std::string want;
  bool prefix_only;
  // Told on standard error rather than only logged.
  bool told;
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AppTest : public ::testing::Test {
 protected:
  config::AppConfig Deployment(const Arrange& arrange) {
    const auto file = dir_.Path() / "hbg.db";
    config::AppConfig conf = internal::db::testing::ConfigFor(file);
    conf.Host = "127.0.0.1";
    conf.Port = 0;
    conf.StaticDir = std::string(std::getenv("HBG_SOURCE_DIR") ? std::getenv("HBG_SOURCE_DIR") : "../../..") + "/";
    conf.CryptoKey = *config::ParseCryptoKey(kCryptoKey);
    if (arrange.config != nullptr) arrange.config(conf);
    auto raw = sqldb::DB::Open(file.string());
    EXPECT_TRUE(raw) << raw.error().Text();
    if (!raw) return conf;
    if (arrange.migrate) internal::db::testing::ApplyMigrations(**raw);
    if (!arrange.backend_issuer.empty()) {
      auto store = internal::db::New(conf);
      EXPECT_TRUE(store) << store.error().Text();
      internal::model::Backend backend;
      backend.ID = *uuid::NewRandom();
      backend.Name = "corp";
      backend.Config.Issuer = arrange.backend_issuer;
      backend.Config.ClientID = "cid";
      backend.Config.ClientSecret = "secret";
      backend.Config.RedirectURI = "http://localhost:5000/callback";
      EXPECT_TRUE((*store)->BackendStorage()->AddBackend(context::Context::Background(), backend));
    }
    return conf;
  }

  internal::db::testing::TempDir dir_;
};

// Built on first use: the unreachable backend needs a port drawn at run time.
const std::vector<FailureCase>& Failures() {
  static const auto* const kFailures = new std::vector<FailureCase>{
      {"SchemaNeverMigrated", Unmigrated(), "failed to get backend configs from the DB: no such table: backend", false,
       true},
      {"BackendUnreachable", WithBackendAt("http://127.0.0.1:" + std::to_string(ClosedPort())),
       "failed to init backend client: ", true, true},
      {"InvalidIssuer", WithConfig([](config::AppConfig& c) { c.Issuer = "ftp://x"; }),
       "failed to init OIDC provider: scheme for issuer must be `https`", false, true},
      {"CompletedLoginWithoutCryptoKey", WithConfig([](config::AppConfig& c) {
         c.Login.Complete = true;
         c.CryptoKey.reset();
       }),
       "login.complete needs a configured crypto key: set HEARTHBRAIDGATE_CRYPTO_KEY (64 hexadecimal digits, for "
       "instance from `openssl rand -hex 32`)",
       false, false},
      {"BadListenAddress", WithConfig([](config::AppConfig& c) { c.Host = "::1"; }),
       "Failed to initialize server: failed to init server in net mode: listen tcp: address ::1:0: too many colons in "
       "address",
       false, false},
      {"UnknownListeningMode", WithConfig([](config::AppConfig& c) { c.ServerMode = config::ListeningMode{"tcp"}; }),
       "Failed to initialize server: unexpected listening mode tcp", false, false},
      {"BadMetricsListenAddress", WithConfig([](config::AppConfig& c) { c.Metrics.Listen = "::1"; }),
       "Failed to initialize metrics listener: ", true, false},
  };
  return *kFailures;
}

class AppBuildFailureTest : public AppTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override { logger::Init(level_, {.out = out_}); }

  config::LevelCell level_{config::Level::kDebug};
  std::shared_ptr<logger::testing::MemorySink> out_ = std::make_shared<logger::testing::MemorySink>();
};

TEST_P(AppBuildFailureTest, EndsTheStartWithItsText) {
  const FailureCase& c = GetParam();
  App app(Deployment(c.arrange));
  const auto built = app.Build();
  ASSERT_FALSE(built);
  if (c.prefix_only) {
    EXPECT_THAT(built.error().Text(), StartsWith(c.want));
  } else {
    EXPECT_EQ(built.error().Text(), c.want);
  }
  EXPECT_EQ(errors::Is(built.error(), ErrToldOnStandardError), c.told);
  // Nothing listens once the start has failed.
  EXPECT_THAT(out_->Text(), Not(HasSubstr("Server listening")));
}

INSTANTIATE_TEST_SUITE_P(Failures, AppBuildFailureTest, ::testing::ValuesIn(Failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// In the child of a death test: the logger writes fatal entries only, to
// standard error, where the test reads them beside the plain lines.
void InitLoggerOnStandardError(config::LogFormat format) {
  static const config::LevelCell kFatalOnly{config::Level::kFatal};
  logger::Init(kFatalOnly, {.out = logger::StandardError(), .format = format});
}

// What reaches standard error for failure `c` in `format`.
::testing::Matcher<const std::string&> Reaches(const FailureCase& c, config::LogFormat format) {
  const bool json = format == config::LogFormat::kJSON;
  const std::string json_entry = std::string("\"level\":\"fatal\"");
  if (c.told && !json) {
    // The plain line alone, as every command tells it.
    if (c.prefix_only) return AllOf(StartsWith(c.want), EndsWith("\n"), Not(HasSubstr("FATAL")));
    return ::testing::Eq(c.want + "\n");
  }
  if (c.told) return AllOf(StartsWith(c.want), HasSubstr(json_entry), HasSubstr("\"msg\":\"" + c.want));
  if (json) return AllOf(HasSubstr(json_entry), HasSubstr("\"msg\":\"" + c.want));
  return AllOf(HasSubstr("FATAL"), HasSubstr("\t" + c.want));
}

class AppFailureReportTest : public AppTest,
                             public ::testing::WithParamInterface<std::tuple<FailureCase, config::LogFormat>> {};

TEST_P(AppFailureReportTest, ReachesTheOperator) {
  // The child runs the whole test again on its own: Build starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& [c, format] = GetParam();
  const config::AppConfig conf = Deployment(c.arrange);
  EXPECT_EXIT(
      {
        InitLoggerOnStandardError(format);
        App app(conf);
        const auto built = app.Build();
        if (built) std::exit(0);
        EndWithFailure(built.error());
      },
      ::testing::ExitedWithCode(1), Reaches(c, format));
}

std::string FormatName(config::LogFormat format) { return format == config::LogFormat::kJSON ? "JSON" : "Console"; }

INSTANTIATE_TEST_SUITE_P(Failures, AppFailureReportTest,
                         ::testing::Combine(::testing::ValuesIn(Failures()),
                                            ::testing::Values(config::LogFormat::kConsole, config::LogFormat::kJSON)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + FormatName(std::get<1>(info.param));
                         });

// A client store whose database cannot be reached ends the start inside
// Build, through the store's own fatal entry, in either format.
class AppUnreachableDatabaseTest : public AppTest, public ::testing::WithParamInterface<config::LogFormat> {};

TEST_P(AppUnreachableDatabaseTest, EndsThroughTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const config::LogFormat format = GetParam();
  config::AppConfig conf = Deployment({});
  conf.StorageType = "postgres";
  conf.StorageConfig->Host = "127.0.0.1";
  conf.StorageConfig->Port = ClosedPort();
  const std::string want = "Failed to initialize postgres backend: ";
  EXPECT_EXIT(
      {
        InitLoggerOnStandardError(format);
        App app(conf);
        (void)app.Build();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      format == config::LogFormat::kJSON ? AllOf(HasSubstr("\"level\":\"fatal\""), HasSubstr("\"msg\":\"" + want))
                                         : AllOf(HasSubstr("FATAL"), HasSubstr("\t" + want)));
}

INSTANTIATE_TEST_SUITE_P(Formats, AppUnreachableDatabaseTest,
                         ::testing::Values(config::LogFormat::kConsole, config::LogFormat::kJSON),
                         [](const auto& info) { return FormatName(info.param); });

class AppBuildTest : public AppTest {
 protected:
  void SetUp() override { logger::Init(level_, {.out = out_}); }

  config::LevelCell level_{config::Level::kDebug};
  std::shared_ptr<logger::testing::MemorySink> out_ = std::make_shared<logger::testing::MemorySink>();
};

TEST_F(AppBuildTest, OpensEverythingInOrderAndStopsCleanly) {
  App app(Deployment(WithConfig([](config::AppConfig& c) {
    c.Login.Complete = true;
    c.Metrics.Listen = "127.0.0.1:0";
  })));
  ASSERT_TRUE(app.Build());
  const std::string log = out_->Text();
  std::size_t at = 0;
  for (const char* step :
       {"Initialized storage backend \"memory\"", "Initializing authentication backends", "No auth backend loaded",
        "Completed login enabled", "Initializing server", "Metrics listening on host \"127.0.0.1:"}) {
    const std::size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " in\n" << log;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
}  // namespace cmd::serve

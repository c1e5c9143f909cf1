// The level each outcome of the login callback is logged at: the browser's
// refusals and a busy or late backend are warnings (no stack trace), our
// faults and the backend's failed answers errors, so that alerting on errors
// sees only what an operator must look at.

#include <string>

#include <gtest/gtest.h>

#include "controller/login/complete_login.hpp"

namespace controller::login {
namespace {

// One row of the table. The name becomes the last part of a gtest test name, so it must be unique
// here and hold only ASCII letters, digits and underscores; gtest rejects it otherwise.
struct LevelCase {
  const char* name;
  // A row writes the concrete outcome, which converts to the type that LogLevelOf is called with.
  Outcome::Result result;
  config::Level level;
};

// Page and reason are fixed fillers, so the refusal rows differ in nothing but `why`.
Refused RefusedFor(LoginFailure why) { return Refused{.why = why, .page = "page", .reason = "reason"}; }

// The BackendError rows share one type and are told apart by their error text: server_error and
// invalid_scope expect kError, while access_denied and the four texts ending in _required expect
// kWarn. Nothing checks that the table is complete, so a new outcome needs its own row.
const LevelCase kLevels[] = {
    {"SignedIn", SignedIn{.code = "c"}, config::Level::kInfo},
    {"NoState", RefusedFor(LoginFailure::kIncomplete), config::Level::kWarn},
    {"UnknownState", RefusedFor(LoginFailure::kUnknownState), config::Level::kWarn},
    {"NoCookie", RefusedFor(LoginFailure::kNoCookie), config::Level::kWarn},
    {"Repeated", AlreadyHandled(uuid::UUID{}), config::Level::kWarn},
    {"Stale", RefusedFor(LoginFailure::kExpired), config::Level::kWarn},
    {"Malformed", RefusedFor(LoginFailure::kMalformed), config::Level::kWarn},
    {"RaceLost", RaceLost{.at = RaceLost::At::kSignIn}, config::Level::kWarn},
    {"BackendBusy", Unavailable{.why = Unavailable::Why::kBusy, .reason = "r"}, config::Level::kWarn},
    {"BackendLate", Unavailable{.why = Unavailable::Why::kDeadline, .reason = "r"}, config::Level::kWarn},
    {"BackendError", BackendError{.error = "server_error"}, config::Level::kError},
    {"BackendUnknownError", BackendError{.error = "invalid_scope"}, config::Level::kError},
    {"UserDenied", BackendError{.error = "access_denied"}, config::Level::kWarn},
    {"UserNotSignedIn", BackendError{.error = "login_required"}, config::Level::kWarn},
    {"UserMustInteract", BackendError{.error = "interaction_required"}, config::Level::kWarn},
    {"UserMustConsent", BackendError{.error = "consent_required"}, config::Level::kWarn},
    {"UserMustChoose", BackendError{.error = "account_selection_required"}, config::Level::kWarn},
    {"ExchangeFailed", ExchangeFailed{.step = ExchangeFailed::Step::kExchange, .error = errors::New("e")},
     config::Level::kError},
    {"IDTokenRefused", ExchangeFailed{.step = ExchangeFailed::Step::kIDToken, .error = errors::New("e")},
     config::Level::kError},
    {"NoBackend", ServerFault{.why = LoginFailure::kNoBackend, .reason = "r"}, config::Level::kError},
    {"RecordFailed", ServerFault{.why = LoginFailure::kRecord, .reason = "r"}, config::Level::kError},
    {"StoreFailed", StoreFailed{.error = errors::New("database is locked")}, config::Level::kError},
};

class CallbackLogLevels : public ::testing::TestWithParam<LevelCase> {};

// Runs once per row of kLevels.
TEST_P(CallbackLogLevels, MatchWhoseDoingTheOutcomeIs) { EXPECT_EQ(LogLevelOf(GetParam().result), GetParam().level); }

// Gives tests names such as Outcomes/CallbackLogLevels.MatchWhoseDoingTheOutcomeIs/UserDenied.
// Without the name function gtest would number the rows, and a failing test's name would show only
// an index.
INSTANTIATE_TEST_SUITE_P(Outcomes, CallbackLogLevels, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace controller::login

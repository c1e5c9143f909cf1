/*
 * Turns the arguments of `migrate` into a direction and a step count, and runs the matching
 * migration set on the configured database. Parsing never fails; an unreadable count becomes 0,
 * the same as none. Running goes through storage, migration database and runner in that order, and
 * the first stage to fail ends it with its own prefix.
 */
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/db/operations.hpp"
#include "context/context.hpp"
#include "internal/db/base.hpp"
#include "migrate/migrate.hpp"

namespace cmd::db {
namespace {

// The migration sets, relative to the working directory of the process.
// PostgreSQL's lives in a subdirectory, which SQLite's source skips.
constexpr std::string_view kMigrationSource = "file://migrations";
constexpr std::string_view kPostgresMigrationSource = "file://migrations/postgres";

// A decimal integer with an optional sign, all of the text, within 64 bits.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A digit must follow the one optional sign, so "+" and "+-4" are rejected.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // Parse as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // Stopping early rejects the whole text: "2 " and "0x10" give nothing, not 2 and 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // The magnitude 2^63 does not fit a positive int64, so the minimum is returned directly instead
  // of by negation.
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

MigrateArgs parseArgs(const std::vector<std::string>& args) {
  MigrateArgs parsed;
  if (args.empty()) return parsed;
  parsed.up = args[0] != "down";
  if (args.size() >= 2) parsed.nbSteps = ParseCount(args[1]).value_or(0);
  return parsed;
}

errors::Status runMigrations(const config::AppConfig& conf, bool up, std::int64_t nbSteps) {
  const context::Context ctx = context::Context::Background();
  auto storage = internal::db::New(conf);
  if (!storage) return errors::Fail(errors::Wrap("failed to connect to db", std::move(storage).error()));

  const bool postgres = conf.StorageType == "postgres";
  auto database = (*storage)->MigrationDatabase(ctx);
  if (!database) {
    return errors::Fail(errors::Wrap(postgres ? "failed to open postgres driver" : "failed to open sqlite3 driver",
                                     std::move(database).error()));
  }

  auto runner = migrate::Migrate::New(postgres ? kPostgresMigrationSource : kMigrationSource, std::move(*database));
  if (!runner) return errors::Fail(errors::Wrap("failed to init migrator", std::move(runner).error()));

  // Only a positive count is negated, so this cannot overflow; the minimum that ParseCount can
  // return takes the branch below.
  if (nbSteps > 0) return (*runner)->Steps(ctx, up ? nbSteps : -nbSteps);
  return up ? (*runner)->Up(ctx) : (*runner)->Down(ctx);
}

}  // namespace cmd::db

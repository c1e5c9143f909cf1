#pragma once

// The database side of the migration runner: where the schema version is
// recorded and migration scripts run.

#include <cstdint>
#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"

namespace migrate {

// The recorded version meaning "nothing applied".
inline constexpr std::int64_t kNilVersion = -1;

// The runner's lock is held already (a second run in the same process).
inline constexpr errors::Sentinel ErrLocked{"migration lock is already held"};
// Unlock without a matching Lock.
inline constexpr errors::Sentinel ErrNotLocked{"migration lock is not held"};

struct VersionState {
  std::int64_t version = kNilVersion;
  bool dirty = false;
};

class Database {
 public:
  virtual ~Database() = default;

  // The in-process lock around one run: fails with ErrLocked instead of
  // waiting when it is held.
  [[nodiscard]] virtual errors::Status Lock() = 0;
  // ErrNotLocked when not held.
  [[nodiscard]] virtual errors::Status Unlock() = 0;

  // The recorded version and dirty flag; {kNilVersion, false} when nothing
  // is recorded.
  [[nodiscard]] virtual errors::Result<VersionState> Version(const context::Context& ctx) = 0;
  // Replaces the record with (version, dirty). kNilVersion with dirty clear
  // leaves no record.
  [[nodiscard]] virtual errors::Status SetVersion(const context::Context& ctx, std::int64_t version, bool dirty) = 0;
  // Runs a migration script (any number of statements) all or nothing.
  [[nodiscard]] virtual errors::Status Run(const context::Context& ctx, std::string_view script) = 0;
};

}  // namespace migrate

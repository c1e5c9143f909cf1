#pragma once

// The database side of the migration runner: where the schema version is
// recorded and migration scripts run.

#include <cstdint>
#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "migrate/source.hpp"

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

  // One step of a run: moves the schema to `target` (the step's version
  // upwards, the previous version or kNilVersion downwards), running
  // `script` (of the migration `version`) when there is one. The default
  // records (target, dirty), runs the script's text with Run and records
  // (target, clean), so a failed script leaves the record dirty. A database
  // whose record can share the script's transaction overrides it: the step
  // is then applied and recorded all or nothing.
  [[nodiscard]] virtual errors::Status Step(const context::Context& ctx, std::uint64_t version, std::int64_t target,
                                            const Script* script) {
    (void)version;
    ERR_TRY(SetVersion(ctx, target, true));
    if (script != nullptr) ERR_TRY(Run(ctx, script->text));
    return SetVersion(ctx, target, false);
  }
};

}  // namespace migrate

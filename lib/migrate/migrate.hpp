#pragma once

// A schema migration runner over numbered up/down SQL files.
//
//   auto database = migrate::SQLiteDatabase::WithInstance(ctx, db);
//   auto m = migrate::Migrate::New("file://migrations", std::move(*database));
//   ERR_TRY((*m)->Up(ctx));           // all the way up
//   ERR_TRY((*m)->Steps(ctx, -1));    // one step down
//
// Every run takes the database side's lock, reads the recorded version, and
// walks the version sequence of the source one step at a time, strictly in
// order. A step towards target t records (t, dirty), runs the step's file (if
// the version has one in that direction) all or nothing, then records
// (t, clean); t is the step's version upwards, the previous version (or no
// version, -1) downwards. Steps applied before a failure stay applied.
//
// Errors of a run (errors of the database side pass through unchanged):
//   "Dirty database version %v. Fix and force version."   (ErrDirty)
//   "no migration found for version %d: read down for version %d .: file does not exist"
//   "no change"              (ErrNoChange) all up / all down with nothing to do
//   "file does not exist"    (ErrNotExist) step mode with nothing to do
//   "limit %v short"         (ErrShortLimit) fewer steps available than asked
//   "first .: file does not exist"  no migration files and no version, upwards
//   a lock error, combined with the run's error when both fail.
//
// Thread-safety: a Migrate may be shared; a second run while one is under
// way fails with the lock's error instead of interleaving.

#include <cstdint>
#include <memory>
#include <string_view>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "migrate/database.hpp"
#include "migrate/path_error.hpp"
#include "migrate/source.hpp"

namespace migrate {

inline constexpr errors::Sentinel ErrNoChange{"no change"};
// Identity of "limit %v short".
inline constexpr errors::Sentinel ErrShortLimit{"limit short"};
// Identity of "Dirty database version %v. Fix and force version.".
inline constexpr errors::Sentinel ErrDirty{"dirty database version"};

class Migrate {
 public:
  // Reads and indexes the source (see FileSource::Open for its errors).
  [[nodiscard]] static errors::Result<std::unique_ptr<Migrate>> New(std::string_view source_url,
                                                                    std::unique_ptr<Database> database);
  // A runner over a source of the caller's (an embedded one, for instance).
  [[nodiscard]] static std::unique_ptr<Migrate> WithSource(std::unique_ptr<const Source> source,
                                                           std::unique_ptr<Database> database);

  // Applies every version after the current one.
  [[nodiscard]] errors::Status Up(const context::Context& ctx);
  // Leaves every version down to no version.
  [[nodiscard]] errors::Status Down(const context::Context& ctx);
  // n > 0: n steps up; n < 0: -n steps down; 0: ErrNoChange.
  [[nodiscard]] errors::Status Steps(const context::Context& ctx, std::int64_t n);

 private:
  Migrate(std::unique_ptr<const Source> source, std::unique_ptr<Database> database)
      : source_(std::move(source)), database_(std::move(database)) {}

  // One run: lock, read the version, walk (limit -1 = all), unlock.
  [[nodiscard]] errors::Status Run(const context::Context& ctx, bool up, std::int64_t limit);
  [[nodiscard]] errors::Status WalkUp(const context::Context& ctx, std::int64_t from, std::int64_t limit);
  [[nodiscard]] errors::Status WalkDown(const context::Context& ctx, std::int64_t from, std::int64_t limit);
  [[nodiscard]] errors::Status CheckVersionExists(std::int64_t version) const;
  // Moves to `target`, running `version`'s file in `direction` when there is one.
  [[nodiscard]] errors::Status Apply(const context::Context& ctx, std::uint64_t version, Direction direction,
                                     std::int64_t target);

  std::unique_ptr<const Source> source_;  // never null
  std::unique_ptr<Database> database_;
};

}  // namespace migrate

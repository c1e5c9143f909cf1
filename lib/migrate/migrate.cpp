/*
 * Moves a schema along the source's sequence of versions. Up, Down and Steps each reduce to a call
 * of Run with a direction and a step limit; Run chooses a walk, the walk asks the source for the
 * neighbouring version, and Apply loads the script and hands it to the database side's Step. The
 * walks keep their position in a local variable and do not read the recorded version again between
 * steps, so they depend on the lock being held for the whole run.
 */
#include "migrate/migrate.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace migrate {
namespace {

// Cannot clash with a real limit, since Steps passes positive limits only.
constexpr std::int64_t kAll = -1;

// The text carries the number while the cause keeps the error matchable as ErrShortLimit. A limit
// of 3 with 2 steps done gives "limit 1 short".
errors::Error ShortLimit(std::int64_t missing) {
  return errors::Error::WithCause(fmt::format("limit {} short", missing), ErrShortLimit);
}

// The version table stores signed 64-bit values; a file version beyond that
// cannot be recorded.
errors::Result<std::int64_t> Recordable(std::uint64_t version) {
  // Compared as unsigned, before the cast: 9223372036854775807 still fits, and one more is refused
  // instead of turning negative.
  if (version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return errors::Fail(errors::Errorf("version {} is too large to be recorded", version));
  }
  return static_cast<std::int64_t>(version);
}

}  // namespace

// The database side is already owned by this call, so it is destroyed when the source cannot be
// opened.
errors::Result<std::unique_ptr<Migrate>> Migrate::New(std::string_view source_url, std::unique_ptr<Database> database) {
  auto source = FileSource::Open(source_url);
  if (!source) return errors::Fail(std::move(source).error());
  return WithSource(std::make_unique<FileSource>(std::move(*source)), std::move(database));
}

std::unique_ptr<Migrate> Migrate::WithSource(std::unique_ptr<const Source> source, std::unique_ptr<Database> database) {
  return std::unique_ptr<Migrate>(new Migrate(std::move(source), std::move(database)));
}

errors::Status Migrate::Up(const context::Context& ctx) { return Run(ctx, true, kAll); }

errors::Status Migrate::Down(const context::Context& ctx) { return Run(ctx, false, kAll); }

errors::Status Migrate::Steps(const context::Context& ctx, std::int64_t n) {
  // Answered before the lock is taken, so it holds even while another run is under way.
  if (n == 0) return errors::Fail(ErrNoChange);
  if (n > 0) return Run(ctx, true, n);
  // -INT64_MIN does not exist; one step fewer than "all of them" is still all.
  return Run(ctx, false, n == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -n);
}

errors::Status Migrate::Run(const context::Context& ctx, bool up, std::int64_t limit) {
  // A failed Lock returns without Unlock, because the lock then belongs to another run.
  ERR_TRY(database_->Lock());
  // The lambda catches the early returns of the walk in `result`, so that Unlock below is reached
  // on failure as well.
  errors::Status result = [&]() -> errors::Status {
    auto state = database_->Version(ctx);
    if (!state) return errors::Fail(std::move(state).error());
    if (state->dirty) {
      return errors::Fail(errors::Error::WithCause(
          fmt::format("Dirty database version {}. Fix and force version.", state->version), ErrDirty));
    }
    return up ? WalkUp(ctx, state->version, limit) : WalkDown(ctx, state->version, limit);
  }();
  if (auto unlocked = database_->Unlock(); !unlocked) {
    // The steps stay applied even though the caller gets the unlock error.
    if (result) return unlocked;
    return errors::Fail(CombineErrors({result.error(), unlocked.error()}));
  }
  return result;
}

// A walk finds its neighbours from the recorded version, so that version must be in the source.
// Negative values are tested first: -5 would otherwise be cast to a huge version number. The "read
// down" wording is used for upward runs too.
errors::Status Migrate::CheckVersionExists(std::int64_t version) const {
  if (version >= 0 && source_->Has(static_cast<std::uint64_t>(version))) return errors::Ok();
  const auto missing = NewPathError(fmt::format("read down for version {}", version), ".", ErrNotExist);
  return errors::Fail(errors::Wrap(fmt::format("no migration found for version {}", version), missing));
}

errors::Status Migrate::WalkUp(const context::Context& ctx, std::int64_t from, std::int64_t limit) {
  // Empty means that no version is recorded and the walk begins at the source's first one.
  std::optional<std::uint64_t> current;
  if (from != kNilVersion) {
    ERR_TRY(CheckVersionExists(from));
    current = static_cast<std::uint64_t>(from);
  }
  std::int64_t count = 0;
  while (limit == kAll || count < limit) {
    // Checked between steps, so a cancelled run stops with the earlier steps applied and recorded.
    if (auto err = ctx.Err()) return errors::Fail(*err);
    std::uint64_t next = 0;
    if (!current) {
      auto first = source_->First();
      if (!first) return errors::Fail(std::move(first).error());
      next = *first;
    } else {
      auto found = source_->Next(*current);
      if (!found) {
        // Running out of versions is the normal end of an unlimited walk, but a shortfall of a
        // limited one. At version 1 of 3 with limit 3, versions 2 and 3 are applied, count is 2
        // and the result is "limit 1 short".
        if (limit == kAll) return count == 0 ? errors::Fail(ErrNoChange) : errors::Ok();
        if (count == 0) return errors::Fail(ErrNotExist);
        return errors::Fail(ShortLimit(limit - count));
      }
      next = *found;
    }
    // Done before Apply, so a version that cannot be recorded has none of its statements run.
    auto target = Recordable(next);
    if (!target) return errors::Fail(std::move(target).error());
    ERR_TRY(Apply(ctx, next, Direction::kUp, *target));
    current = next;
    ++count;
  }
  return errors::Ok();
}

errors::Status Migrate::WalkDown(const context::Context& ctx, std::int64_t from, std::int64_t limit) {
  // With nothing to leave, Down reports ErrNoChange and a limited walk ErrNotExist, matching the
  // two cases in WalkUp.
  if (from == kNilVersion) return errors::Fail(limit == kAll ? errors::Error(ErrNoChange) : errors::Error(ErrNotExist));
  ERR_TRY(CheckVersionExists(from));
  auto current = static_cast<std::uint64_t>(from);
  std::int64_t count = 0;
  while (limit == kAll || count < limit) {
    if (auto err = ctx.Err()) return errors::Fail(*err);
    auto prev = source_->Prev(current);
    if (!prev) {
      // `current` is the first version: leaving it reaches no version, and
      // the walk ends there.
      ERR_TRY(Apply(ctx, current, Direction::kDown, kNilVersion));
      ++count;
      // From the second of two versions with limit 3, both are left, count is 2 and one step is
      // missing.
      if (limit != kAll && count < limit) return errors::Fail(ShortLimit(limit - count));
      return errors::Ok();
    }
    auto target = Recordable(*prev);
    if (!target) return errors::Fail(std::move(target).error());
    // Downwards the file is that of the version being left while the recorded number is the one
    // reached: going from 200 to 10 runs 200's down file and records 10.
    ERR_TRY(Apply(ctx, current, Direction::kDown, *target));
    current = *prev;
    ++count;
  }
  return errors::Ok();
}

errors::Status Migrate::Apply(const context::Context& ctx, std::uint64_t version, Direction direction,
                              std::int64_t target) {
  // Read before marking the table dirty: a file that cannot be read leaves
  // the schema where it was.
  std::optional<Script> script;
  // A version without a file in this direction is no error: Step gets a null script and still
  // moves the version.
  if (source_->HasFile(version, direction)) {
    auto read = source_->ReadScript(version, direction);
    if (!read) return errors::Fail(std::move(read).error());
    script = std::move(*read);
  }
  // The pointer refers to the local `script`, so it is valid only until Step returns.
  return database_->Step(ctx, version, target, script ? &*script : nullptr);
}

}  // namespace migrate

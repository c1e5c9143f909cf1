/*
 * Serves compiled-in migrations from a map ordered by version, filled once by the constructor and
 * only read afterwards. First, Prev, Next and Last walk that order, so gaps between versions do
 * not matter. ReadScript relies on HasFile to rule out missing versions and empty scripts before
 * it looks one up. Failed lookups share one error shape built by NotExist.
 */
#include "migrate/embedded.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "migrate/path_error.hpp"

namespace migrate {
namespace {

errors::Error NotExist(std::string_view op) { return NewPathError(op, ".", ErrNotExist); }

}  // namespace

EmbeddedSource::EmbeddedSource(std::vector<EmbeddedMigration> migrations) {
  for (auto& migration : migrations) {
    // Copied out so that the key does not refer into the element being moved from.
    const std::uint64_t version = migration.version;
    versions_.insert_or_assign(version, std::move(migration));
  }
}

errors::Result<std::uint64_t> EmbeddedSource::First() const {
  if (versions_.empty()) return errors::Fail(NotExist("first"));
  return versions_.begin()->first;
}

errors::Result<std::uint64_t> EmbeddedSource::Prev(std::uint64_t version) const {
  const auto it = versions_.find(version);
  // The version itself must exist: with 1 and 3 stored, Prev(2) fails instead of giving 1.
  if (it == versions_.end() || it == versions_.begin()) {
    return errors::Fail(NotExist(fmt::format("prev for version {}", version)));
  }
  return std::prev(it)->first;
}

errors::Result<std::uint64_t> EmbeddedSource::Next(std::uint64_t version) const {
  const auto it = versions_.find(version);
  // The end check has to come first, since std::next on the end iterator is undefined.
  if (it == versions_.end() || std::next(it) == versions_.end()) {
    return errors::Fail(NotExist(fmt::format("next for version {}", version)));
  }
  return std::next(it)->first;
}

bool EmbeddedSource::Has(std::uint64_t version) const { return versions_.contains(version); }

bool EmbeddedSource::HasFile(std::uint64_t version, Direction direction) const {
  const auto it = versions_.find(version);
  if (it == versions_.end()) return false;
  return direction == Direction::kUp ? !it->second.up.empty() : !it->second.down.empty();
}

errors::Result<Script> EmbeddedSource::ReadScript(std::uint64_t version, Direction direction) const {
  // Also guards the at() below, which would throw for an unknown version.
  if (!HasFile(version, direction)) {
    return errors::Fail(
        NotExist(fmt::format("read {} for version {}", direction == Direction::kUp ? "up" : "down", version)));
  }
  const EmbeddedMigration& migration = versions_.at(version);
  Script script{.text = {}, .statements = direction == Direction::kUp ? migration.up : migration.down};
  for (const std::string& statement : script.statements) {
    // Separates statements without a leading or trailing newline.
    if (!script.text.empty()) script.text += '\n';
    script.text += statement;
  }
  return script;
}

std::optional<std::uint64_t> EmbeddedSource::Last() const {
  if (versions_.empty()) return std::nullopt;
  return versions_.rbegin()->first;
}

}  // namespace migrate

#pragma once

// Migrations compiled into the program: a version sequence whose scripts are
// lists of statements, for schemas a program owns outright.
//
//   migrate::EmbeddedSource source({
//       {.version = 1, .up = {"create table a (x integer)"}},
//       {.version = 2, .up = {"alter table a add column y text"}},
//   });
//
// A script's text is its statements joined with "\n". Lookups that find
// nothing fail as FileSource's do (ErrNotExist on the path ".").
//
// Thread-safety: immutable after construction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "migrate/source.hpp"

namespace migrate {

struct EmbeddedMigration {
  std::uint64_t version = 0;
  std::vector<std::string> up;  // empty: no up script
  std::vector<std::string> down;
};

class EmbeddedSource final : public Source {
 public:
  // A later migration of a version already given replaces the earlier one.
  explicit EmbeddedSource(std::vector<EmbeddedMigration> migrations);

  // Source
  [[nodiscard]] errors::Result<std::uint64_t> First() const override;
  [[nodiscard]] errors::Result<std::uint64_t> Prev(std::uint64_t version) const override;
  [[nodiscard]] errors::Result<std::uint64_t> Next(std::uint64_t version) const override;
  [[nodiscard]] bool Has(std::uint64_t version) const override;
  [[nodiscard]] bool HasFile(std::uint64_t version, Direction direction) const override;
  [[nodiscard]] errors::Result<Script> ReadScript(std::uint64_t version, Direction direction) const override;

  // The last version; nullopt when there is none.
  [[nodiscard]] std::optional<std::uint64_t> Last() const;

 private:
  std::map<std::uint64_t, EmbeddedMigration> versions_;
};

}  // namespace migrate

#pragma once

// Migration sources, and the migration files of one directory indexed by
// version.
//
// A file is a migration when its whole name reads
//   <version>_<title>.<up|down>.<extension>
// (the regular expression ^([0-9]+)_(.*)\.(down|up)\.(.*)$, title greedy):
// the version is the decimal digits as an unsigned 64-bit number (leading
// zeros allowed; a number that does not fit makes the file ignored). Other
// names and subdirectories are ignored. Each version has at most one up and
// one down file; the versions with at least one file, in ascending order,
// form the version sequence (gaps allowed).
//
// Lookups that find nothing fail with a PathError whose cause is ErrNotExist,
// on the path "." (the directory itself).
//
// Thread-safety: a FileSource is immutable after Open; concurrent lookups and
// reads are safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace migrate {

enum class Direction { kUp, kDown };

// One migration's script. `statements` lists its statements one by one when
// the source knows them (an embedded source); a file's text is one opaque
// script, and `statements` then holds just that text.
struct Script {
  std::string text;
  std::vector<std::string> statements;
};

// What a migration file name says.
struct FileName {
  std::uint64_t version = 0;
  std::string title;
  Direction direction = Direction::kUp;
  std::string extension;
};

// Parses a migration file name; nullopt for a name that is not one.
[[nodiscard]] std::optional<FileName> ParseFileName(std::string_view name);

// Where the runner reads migrations from: a version sequence with an up
// and/or a down script per version. Lookups that find nothing fail with a
// PathError whose cause is ErrNotExist, on the path ".".
class Source {
 public:
  virtual ~Source() = default;

  // The smallest version. Error: "first .: file does not exist".
  [[nodiscard]] virtual errors::Result<std::uint64_t> First() const = 0;
  // The version before / after `version` in the sequence. Error (none, or
  // `version` not in the sequence): "prev for version N .: file does not
  // exist" / "next for version N .: ...".
  [[nodiscard]] virtual errors::Result<std::uint64_t> Prev(std::uint64_t version) const = 0;
  [[nodiscard]] virtual errors::Result<std::uint64_t> Next(std::uint64_t version) const = 0;
  // True when `version` has an up or a down script.
  [[nodiscard]] virtual bool Has(std::uint64_t version) const = 0;
  // True when `version` has a script in `direction`.
  [[nodiscard]] virtual bool HasFile(std::uint64_t version, Direction direction) const = 0;
  // The version's script in `direction`. Error when there is none: "read up
  // for version N .: file does not exist" (resp. "read down ...").
  [[nodiscard]] virtual errors::Result<Script> ReadScript(std::uint64_t version, Direction direction) const = 0;
};

class FileSource final : public Source {
 public:
  // Opens "file://<dir>": the directory (made absolute against the current
  // working directory, once, here) is read and indexed.
  // Errors: the directory cannot be read: "open .: <system reason>" (for
  // instance "open .: no such file or directory"); two files for one version
  // and direction: "duplicate migration file: <the later name in file-name
  // order>"; a URL that is not file://: "unsupported migration source %q".
  [[nodiscard]] static errors::Result<FileSource> Open(std::string_view url);

  // Source
  [[nodiscard]] errors::Result<std::uint64_t> First() const override;
  [[nodiscard]] errors::Result<std::uint64_t> Prev(std::uint64_t version) const override;
  [[nodiscard]] errors::Result<std::uint64_t> Next(std::uint64_t version) const override;
  [[nodiscard]] bool Has(std::uint64_t version) const override;
  [[nodiscard]] bool HasFile(std::uint64_t version, Direction direction) const override;
  // The whole text of the file, as one script (its statements are not told
  // apart). Errors besides the missing file: "open <name>: <system reason>"
  // or "read <name>: <system reason>".
  [[nodiscard]] errors::Result<Script> ReadScript(std::uint64_t version, Direction direction) const override;

  // The whole text of the version's up or down file (errors as ReadScript).
  [[nodiscard]] errors::Result<std::string> Read(std::uint64_t version, Direction direction) const;

  // The absolute directory.
  [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }

 private:
  struct Files {
    std::optional<std::string> up;  // file names inside dir_
    std::optional<std::string> down;
  };

  FileSource() = default;

  std::filesystem::path dir_;
  std::map<std::uint64_t, Files> versions_;
};

}  // namespace migrate

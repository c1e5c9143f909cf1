#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/json_layer.hpp"
#include "config/settings.hpp"

namespace config {

namespace {

// "open /x: permission denied": the operation, the path and the system's text,
// carrying errno for callers that test it.
errors::Error SystemError(std::string_view op, std::string_view path, int code) {
  return errors::FromErrno(fmt::format("{} {}", op, path), code);
}

// The whole file, or nullopt when it does not exist.
errors::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  // c_str() would end at the first NUL and open a different, shorter path, so such a path is
  // refused before the system sees it.
  if (path.find('\0') != std::string::npos) return errors::Fail(SystemError("open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Only ENOENT counts as "no file". Other failures, such as a denied permission, are errors, so
    // an existing but unreadable file is not silently replaced by defaults.
    if (code == ENOENT) return std::optional<std::string>();
    return errors::Fail(SystemError("open", path, code));
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    // A directory can be opened read-only on POSIX systems, so it is this read that rejects it.
    // Short reads are fine: the loop appends whatever arrived and stops at the zero that marks the
    // end.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved first because the close below may overwrite errno. An interrupted read (EINTR) is
      // simply tried again, and what was already gathered is kept.
      const int code = errno;
      if (code == EINTR) continue;
      ::close(fd);
      return errors::Fail(SystemError("read", path, code));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file gives an engaged optional holding an empty string, which New still parses. Only
  // a missing file gives nullopt.
  return std::optional<std::string>(std::move(data));
}

// One of libpq's TLS modes, exactly.
errors::Status ValidateSSLMode(std::string_view value) {
  for (const std::string_view mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
    if (value == mode) return errors::Ok();
  }
  return errors::Fail(errors::Wrapf(errors::Error(ErrInvalidSSLMode),
                                    "{} {}: want one of disable, allow, prefer, require, verify-ca, verify-full",
                                    ErrInvalidSSLMode.text, errors::Quote(value)));
}

// The environment fields of `scope`'s record, bound to `cfg`, in table order;
// a record nested in this one is read as one field where its first row stands.
std::vector<envload::Field> Fields(Scope scope, AppConfig& cfg) {
  std::vector<envload::Field> fields;
  std::vector<Scope> nested;
  for (const Setting& setting : Settings()) {
    if (setting.scope == scope) {
      envload::Field field = envload::Custom(
          std::string(setting.field), std::string(setting.tag), std::string(setting.type),
          [&setting, &cfg](std::string_view value) { return setting.assign(Value(value), Source::kEnvironment, cfg); });
      if (setting.secret) field = std::move(field).Secret();
      fields.push_back(std::move(field));
    } else if (setting.scope != Scope::kApp && ParentScope(setting.scope) == scope &&
               std::find(nested.begin(), nested.end(), setting.scope) == nested.end()) {
      nested.push_back(setting.scope);
      fields.push_back(envload::Record(std::string(RecordField(setting.scope)), "", Fields(setting.scope, cfg)));
    }
  }
  return fields;
}

// A copy of `cfg` that shares nothing with it: its own level cell and storage.
AppConfig Detached(const AppConfig& cfg) {
  AppConfig copy = cfg;
  copy.LogLevel = LevelCell(cfg.LogLevel.Get());
  copy.StorageConfig = std::make_shared<config::StorageConfig>(*cfg.StorageConfig);
  return copy;
}

}  // namespace

std::string AppConfig::RedirectURI() const { return Issuer + "/callback"; }

errors::Status AppConfig::UnmarshalJSON(std::string_view data) {
  std::vector<const Setting*> owners;
  std::vector<detail::FileMember> members;
  for (const Setting& setting : Settings()) {
    if (setting.json.empty()) continue;
    owners.push_back(&setting);
    members.push_back(detail::FileMember{.path = setting.json, .type = setting.file_type});
  }
  std::vector<std::optional<detail::FileValue>> values;
  ERR_TRY(detail::DecodeFile(data, members, values));

  // Applied to a detached copy, adopted only when every member is valid: the
  // record changes all at once or not at all.
  AppConfig staged = Detached(*this);
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (!values[i]) continue;
    const Setting& setting = *owners[i];
    const Value value = std::visit([](const auto& v) { return Value(v); }, *values[i]);
    if (auto ok = setting.assign(value, Source::kFile, staged); !ok) {
      if (!setting.file_error_names_member) return errors::Fail(std::move(ok).error());
      return errors::Fail(errors::Wrap(setting.json, std::move(ok).error()));
    }
  }
  // Nothing below can fail. The level cell and the storage record stay the
  // ones that others may already hold.
  LogLevel.Set(staged.LogLevel.Get());
  *StorageConfig = std::move(*staged.StorageConfig);
  staged.LogLevel = LogLevel;
  staged.StorageConfig = StorageConfig;
  *this = std::move(staged);
  return errors::Ok();
}

errors::Result<AppConfig> New(std::string_view path) { return New(path, envload::ProcessEnvironment()); }

errors::Result<AppConfig> New(std::string_view path, const Environment& env) {
  AppConfig cfg;

  if (!path.empty()) {
    const std::string file(path);
    auto data = ReadFile(file);
    if (!data) {
      const errors::Error& cause = data.error();
      return errors::Fail(errors::Wrapf(cause, "failed to read config file {}: {}", errors::Quote(file), cause.Text()));
    }
    if (*data) {
      if (auto parsed = cfg.UnmarshalJSON(**data); !parsed) {
        return errors::Fail(errors::Wrap("failed to parse config file", std::move(parsed).error()));
      }
    }
  }

  for (const Scope pass : {Scope::kApp, Scope::kStorage, Scope::kSSL}) {
    ERR_TRY(envload::Load(kEnvironmentPrefix, Fields(pass, cfg), env));
  }
  // The TLS mode only means something to PostgreSQL; checked once every
  // layer is loaded, since the type and the mode may come from different ones.
  if (cfg.StorageType == "postgres") {
    if (auto ok = ValidateSSLMode(cfg.StorageConfig->SSL.Mode); !ok) {
      return errors::Fail(errors::Wrap("storage.ssl.mode", std::move(ok).error()));
    }
  }
  return cfg;
}

}  // namespace config

#pragma once

// Decoding of the configuration file's members onto plain values, without
// building a document tree: the parser's events are applied directly, so memory
// stays proportional to the longest string and the nesting depth.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace config::detail {

// The members the file may set, pre-filled by the caller with the current
// values; members absent from the file (or null) keep them.
struct FileImage {
  std::string log_level;                  // log.level
  std::string log_format;                 // log.format
  std::string server_mode;                // server.mode
  std::string server_host;                // server.host
  std::int64_t server_port = 0;           // server.port
  std::string server_sock;                // server.sock
  std::string server_sock_mode;           // server.sock_mode
  std::string storage_type;               // storage.type
  std::string storage_path;               // storage.path
  std::string storage_host;               // storage.host
  std::int64_t storage_port = 0;          // storage.port
  std::string storage_database;           // storage.database
  std::string storage_user;               // storage.user
  std::string storage_password;           // storage.password
  std::string storage_journal_mode;       // storage.journal_mode
  std::string ssl_mode;                   // storage.ssl.mode
  std::string ssl_ca_file;                // storage.ssl.ca_file
  std::optional<std::string> crypto_key;  // crypto.key; set only when the file has it
  bool login_complete = false;            // login.complete
  std::string login_upstream_scopes;      // login.upstream_scopes
  // login.access_token_ttl and login.key_rotation; set only when the file has them.
  std::optional<std::string> login_access_token_ttl;
  std::optional<std::string> login_key_rotation;
  std::string metrics_listen;  // metrics.listen
};

// Decodes `data` onto `image`. A text that is not one JSON value fails with
// "<reason> at line L, column C"; a member of the wrong JSON type (or a number
// that is not an integer literal for an integer member) fails with
// "failed to read JSON: cannot read <member>: …". A syntax error anywhere wins
// over a type error. On failure `image` is partly written.
[[nodiscard]] errors::Status DecodeFile(std::string_view data, FileImage& image);

}  // namespace config::detail

#include "services/sqlite_dialect.hpp"

#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace services::detail {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool WordBefore(std::string_view text, std::size_t pos) { return pos > 0 && IsWordChar(text[pos - 1]); }

// `$` followed by one or more digits, standing alone, becomes `?`.
std::string ReplaceParameters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && !WordBefore(text, i)) {
      std::size_t end = i + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      if (end > i + 1 && (end == text.size() || !IsWordChar(text[end]))) {
        out.push_back('?');
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Replaces `word` wherever it is not part of a longer word. A `word` that
// ends in a non-word character (now()) needs no boundary after it.
std::string ReplaceWord(std::string_view text, std::string_view word, std::string_view replacement) {
  const bool check_after = IsWordChar(word.back());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, word.size(), word) == 0 && !WordBefore(text, i) &&
        (!check_after || i + word.size() == text.size() || !IsWordChar(text[i + word.size()]))) {
      out.append(replacement);
      i += word.size();
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// The schema. Column types are written in the base dialect; the translation
// turns bytea into blob, boolean into integer and timestamptz into timestamp.
//
// client and connector are read by other code (the local SQL store reads
// client directly): their layout is fixed. The other tables back features
// this system does not offer; they are created so that a file carries the
// complete schema, and nothing reads or writes them.
//
// SQLite adds one column per ALTER TABLE, and a NOT NULL column added to a
// table needs a default for the rows already there.
const std::vector<SchemaStep>& Steps() {
  static const std::vector<SchemaStep> steps = {
      // 1
      {{
          R"(create table client (
  id text not null primary key,
  secret text not null,
  redirect_uris bytea not null,
  trusted_peers bytea not null,
  public boolean not null,
  name text not null,
  logo_url text not null
);)",
          R"(create table auth_request (
  id text not null primary key,
  client_id text not null,
  response_types bytea not null,
  scopes bytea not null,
  redirect_uri text not null,
  state text not null,
  nonce text not null,
  force_consent boolean not null,
  authenticated boolean not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea,
  expires_at timestamptz not null
);)",
          R"(create table auth_code (
  id text not null primary key,
  client_id text not null,
  scopes bytea not null,
  nonce text not null,
  redirect_uri text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea,
  expires_at timestamptz not null
);)",
          R"(create table refresh_token (
  id text not null primary key,
  client_id text not null,
  scopes bytea not null,
  nonce text not null,
  claims_subject text not null,
  claims_username text not null,
  claims_email text not null,
  claims_email_verified boolean not null,
  claims_groups bytea not null,
  connector_id text not null,
  connector_data bytea
);)",
          R"(create table password (
  email text not null primary key,
  hash bytea not null,
  username text not null,
  user_id text not null
);)",
          R"(create table keys (
  id text not null primary key,
  signing_key bytea not null,
  signing_key_public bytea not null,
  verification_keys bytea not null,
  next_rotation timestamptz not null
);)",
      }},
      // 2
      {{
          "alter table refresh_token add column token text not null default '';",
          "alter table refresh_token add column created_at timestamptz not null default '1970-01-01 00:00:00+00:00';",
          "alter table refresh_token add column last_used timestamptz not null default '1970-01-01 00:00:00+00:00';",
      }},
      // 3
      {{
          R"(create table offline_session (
  user_id text not null,
  connector_id text not null,
  refresh_tokens bytea not null,
  primary key (user_id, connector_id)
);)",
      }},
      // 4
      {{
          R"(create table connector (
  id text not null primary key,
  type text not null,
  name text not null,
  resource_version text not null,
  config bytea
);)",
      }},
      // 5
      {{
          "alter table auth_code add column claims_preferred_username text not null default '';",
          "alter table auth_request add column claims_preferred_username text not null default '';",
          "alter table refresh_token add column claims_preferred_username text not null default '';",
      }},
      // 6
      {{
          "alter table offline_session add column connector_data bytea;",
      }},
      // 7
      {{
          R"(create table device_request (
  user_code text not null primary key,
  device_code text not null,
  client_id text not null,
  client_secret text not null,
  scopes bytea not null,
  expires_at timestamptz not null
);)",
          R"(create table device_token (
  device_code text not null primary key,
  status text not null,
  token bytea,
  expires_at timestamptz not null,
  last_request timestamptz not null,
  poll_interval integer not null
);)",
      }},
      // 8
      {{
          "alter table auth_request add column code_challenge text not null default '';",
          "alter table auth_request add column code_challenge_method text not null default '';",
          "alter table auth_code add column code_challenge text not null default '';",
          "alter table auth_code add column code_challenge_method text not null default '';",
      }},
      // 9
      {{
          "alter table refresh_token add column obsolete_token text not null default '';",
      }},
      // 10
      {{
          "alter table device_token add column code_challenge text not null default '';",
          "alter table device_token add column code_challenge_method text not null default '';",
      }},
      // 11
      {{
          "alter table auth_request add column hmac_key bytea;",
      }},
  };
  return steps;
}

}  // namespace

std::string TranslateForSQLite(std::string_view statement) {
  std::string out = ReplaceParameters(statement);
  out = ReplaceWord(out, "true", "1");
  out = ReplaceWord(out, "false", "0");
  out = ReplaceWord(out, "boolean", "integer");
  out = ReplaceWord(out, "bytea", "blob");
  out = ReplaceWord(out, "timestamptz", "timestamp");
  out = ReplaceWord(out, "now()", "date('now')");
  return out;
}

std::span<const SchemaStep> SchemaSteps() { return Steps(); }

}  // namespace services::detail

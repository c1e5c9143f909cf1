/*
 * Maps a file-name extension to a media type in two stages: the built-in table first, then a table
 * loaded from the system's files. The system table is built on the first lookup that the built-in
 * one cannot answer and is not changed afterwards, so threads share it without a lock. Ext cuts an
 * extension from a path in the form TypeByExtension takes, dot included.
 */
#include "http/mime.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace http {
namespace {

// Keys must be lower case and start with a dot, because they are compared with the lowered
// extension as it stands.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltin{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::array<const char*, 4> kMimeFiles{
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Table = std::unordered_map<std::string, std::string>;

// Lines read "type/subtype ext1 ext2 ..."; '#' starts a comment.
Table LoadSystemTable() {
  Table table;
  for (const char* file : kMimeFiles) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type;
      if (!(fields >> type)) continue;
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
      std::string ext;
      while (fields >> ext) {
        std::string key(1, '.');
        key.append(Lower(ext));
        // emplace keeps the existing entry, so the first type listed for an extension wins.
        table.emplace(std::move(key), type);
      }
    }
    // Stops after the first file that opened, even if it yielded no entries; the files are not
    // merged.
    break;
  }
  return table;
}

const Table& SystemTable() {
  static const Table table = LoadSystemTable();
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const std::string lower = Lower(ext);
  for (const auto& [e, type] : kBuiltin) {
    if (e == lower) return std::string(type);
  }
  const Table& table = SystemTable();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return {};
}

std::string_view Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // A dot in a directory name does not count: "a.d/file" gives "". Scanning from the end makes
    // "x.tar.gz" give ".gz".
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace http

#include "controller/ui/static.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "http/file_server.hpp"
#include "http/responses.hpp"
#include "http/url.hpp"

namespace controller::ui {

void StaticController::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The root is the base directory followed by "/static" as text, not a
  // cleaned join: "./" gives ".//static", the same directory as "./static".
  http::StripPrefix("/static/", http::FileServer(baseDir_ + "/static"))->ServeHTTP(w, r);
}

bool StaticController::NonBlocking(const http::Request& r) const {
  constexpr std::string_view kPrefix = "/static/";
  std::string_view path = r.url.path;
  if (!path.starts_with(kPrefix)) return true;  // the prefix remover's 404
  path.remove_prefix(kPrefix.size() - 1);
  // The name the file server will open (it cleans the path the same way).
  const std::string full = baseDir_ + "/static" + http::CleanPath(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode) && st.st_size <= kInlineFileBytes;
}

}  // namespace controller::ui

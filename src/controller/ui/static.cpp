#include "controller/ui/static.hpp"

#include "http/file_server.hpp"
#include "http/responses.hpp"

namespace controller::ui {

void StaticController::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The root is the base directory followed by "/static" as text, not a
  // cleaned join: "./" gives ".//static", the same directory as "./static".
  http::StripPrefix("/static/", http::FileServer(baseDir_ + "/static"))->ServeHTTP(w, r);
}

}  // namespace controller::ui

#pragma once

// The home page: "/" is rendered from the templates below the static
// directory; every other request goes to the downstream handler (the OpenID
// provider).

#include <string>

#include "errors/errors.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "logger/logger.hpp"

namespace controller::ui {

// Serves a request whose request-target is exactly "/" (any method; a query,
// even an empty one, sends it downstream) by rendering
// <baseDir>/templates/index.html with the partials "header.html" and
// "footer.html" from the same directory and `issuer`, the configured issuer
// of this provider (`{{issuer}}` HTML-escaped, `{{{issuer}}}` as it is). The files
// are read anew for every request and the page is rendered in memory before
// anything is sent. On failure it logs "Error serving UI: {}" (the error) at error level
// and answers 500 with an empty body. Immutable after construction:
// thread-safe.
class IndexController final : public http::Handler {
 public:
  // `l` must outlive the controller.
  // `issuer` is what the templates' `issuer` shows.
  IndexController(const logger::Logger& l, http::HandlerPtr downstream, std::string base_dir, std::string issuer);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  void serveIndex(http::ResponseWriter& w, http::Request& r) const;

  const logger::Logger* const l_;
  const http::HandlerPtr downstreamConstroller_;
  const std::string baseDir_;
  const std::string issuer_;
};

// Renders the home page from the templates below `base_dir`, with `issuer`
// as the templates' `issuer`. Errors:
// "failed to init template: {}" (a template file cannot be read or does not
// parse; the cause reads like "open templates/header.html: no such file or
// directory" or "template: header.html: ..."), "failed to execute template:
// {}" (rendering failed, for instance an include of an unknown template).
[[nodiscard]] errors::Result<std::string> RenderIndex(const std::string& base_dir, const std::string& issuer);

}  // namespace controller::ui

#pragma once

// Static assets under "/static/".

#include <string>

#include "http/handler.hpp"
#include "http/request.hpp"

namespace controller::ui {

// Serves "/static/<path>" from the directory <baseDir>/static with the
// standard file server (never outside that directory). The prefix remover
// and the file server are built per request, so nothing is cached.
// Immutable: thread-safe.
class StaticController final : public http::Handler {
 public:
  explicit StaticController(std::string base_dir) : baseDir_(std::move(base_dir)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  const std::string baseDir_;
};

}  // namespace controller::ui

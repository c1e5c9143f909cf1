#pragma once

// Static assets under "/static/".

#include <cstdint>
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
  // True for a request the server may answer on its I/O thread: a regular
  // file of at most kInlineFileBytes (answered in one piece from the page
  // cache), a name that does not exist (404), or a path outside the prefix.
  // Directories, larger files and anything that cannot be looked at go to a
  // worker. Costs one stat of the file.
  [[nodiscard]] bool NonBlocking(const http::Request& r) const override;

  static constexpr std::int64_t kInlineFileBytes = 64 * 1024;

 private:
  const std::string baseDir_;
};

}  // namespace controller::ui

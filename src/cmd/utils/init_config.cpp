/*
 * Turns a failed configuration load into process exit, so callers get a usable record and need no
 * error branch.
 */
#include <string_view>
#include <utility>

#include "cmd/utils/utils.hpp"
#include "config/config.hpp"

namespace cmd::utils {

config::AppConfig InitConfig(std::string_view path) {
  auto conf = config::New(path);
  if (!conf) {
    Exitf("Failed to load the configuration: {}", conf.error().Text());
  }
  return std::move(*conf);
}

}  // namespace cmd::utils

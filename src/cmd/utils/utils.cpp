/*
 * Builds the complete line in memory and writes it with one fwrite, after flushing both iostream
 * and stdio output.
 */
#include "cmd/utils/utils.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace cmd::utils {

void Exit(std::string_view message) {
  std::cout.flush();
  std::fflush(stdout);
  std::string text(message);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace cmd::utils

#include "cmd/app/helpers.hpp"

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "services/idsecret.hpp"

namespace cmd::app {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::string_view kBlanks = " \t\r\v\f";

// The first blank-separated word of the next line of `in`; empty when the
// line is blank or nothing could be read. The whole line is consumed, so a
// later prompt reads the next line rather than leftover words.
std::string ReadWord(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  const auto start = line.find_first_not_of(kBlanks);
  if (start == std::string::npos) return {};
  const auto end = line.find_first_of(kBlanks, start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

errors::Result<std::string> generateSecret(bool interactive, std::string_view current, std::string_view name,
                                           std::istream& in, std::ostream& out, const HexGenerator& generate) {
  if (!current.empty()) return std::string(current);
  if (interactive) {
    out << fmt::format("Enter value for {}, use an empty value to automatically generate it.\n", name);
    out.flush();
    if (std::string word = ReadWord(in); !word.empty()) return word;
  }
  ERR_ASSIGN_OR_RETURN(auto generated, generate(kSecretBytes), fmt::format("failed to generate {}", name));
  return generated;
}

errors::Result<std::string> generateSecret(bool interactive, std::string_view current, std::string_view name,
                                           std::istream& in, std::ostream& out) {
  return generateSecret(interactive, current, name, in, out, services::GenerateRandomHex);
}

void printProperty(std::ostream& out, std::string_view key, std::string_view value, int indent) {
  std::string line(static_cast<std::size_t>(indent > 0 ? indent : 0), '\t');
  line += "- ";
  if (!key.empty()) {
    line += key;
    line += ": ";
  }
  line += value;
  line += '\n';
  out << line;
}

}  // namespace cmd::app

/*
 * Renders the table of settings as documentation text. Both renderers walk Settings() in its own
 * order and take variable names from Variables and defaults from DefaultDoc, so the README and the
 * manual page agree on both. Nothing is written here: callers get a string that the documents'
 * copies must match byte for byte.
 */
#include "config/settings_docs.hpp"

#include <fmt/format.h>

#include "config/config.hpp"

namespace config {

namespace {

// "`HEARTHBRAIDGATE_X` (`X`)" in the README, "**HEARTHBRAIDGATE_X** (**X**)"
// in the manual page: the strongest name and the bare fallback.
std::string Variables(const Setting& setting, std::string_view mark) {
  const std::vector<std::string> names = VariableNames(setting);
  // Without a tag there is no bare fallback, so names[1] is read only past this point.
  if (setting.tag.empty()) return fmt::format("{0}{1}{0}", mark, names[0]);
  return fmt::format("{0}{1}{0} ({0}{2}{0})", mark, names[0], names[1]);
}

}  // namespace

std::string DefaultDoc(const Setting& setting) {
  if (!setting.default_doc.empty()) return std::string(setting.default_doc);
  // A default-constructed record supplies the text, so a changed default in AppConfig shows up
  // without an edit here.
  const std::optional<std::string> shown = setting.show(AppConfig{});
  if (!shown || shown->empty()) return "empty";
  return fmt::format("`{}`", *shown);
}

std::string ReadmeSettingsTable() {
  std::string out = "\n| Setting | JSON member | Environment variable (bare fallback) | Default |\n|---|---|---|---|\n";
  for (const Setting& setting : Settings()) {
    const std::string member = setting.json.empty() ? std::string("—") : fmt::format("`{}`", setting.json);
    out += fmt::format("| {} | {} | {} | {} |\n", setting.help, member, Variables(setting, "`"), DefaultDoc(setting));
  }
  // Rows end their own line, so this newline makes the closing blank line; ManSettingsList needs
  // none, as its entries end in one.
  return out + "\n";
}

std::string ManSettingsList() {
  std::string out = "\n";
  for (const Setting& setting : Settings()) {
    if (!setting.json.empty()) out += fmt::format("**{}**, ", setting.json);
    out += fmt::format("{}\n:   {}. Default: {}.\n\n", Variables(setting, "**"), setting.help, DefaultDoc(setting));
  }
  return out;
}

}  // namespace config

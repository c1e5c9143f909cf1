#pragma once

// The settings tables of the documentation, rendered from the table of
// settings (settings.hpp): a Markdown table in README.md and a pandoc
// definition list in the manual page's source. Each file holds its copy
// between the two marker lines below; settings_docs_test fails with a diff
// when a copy differs from the rendering, and rewrites the copies when run
// with HBG_UPDATE_DOCS=1.

#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace config {

inline constexpr std::string_view kDocsBegin =
    "<!-- settings: generated from the table in src/config/settings.cpp; edit it there -->";
inline constexpr std::string_view kDocsEnd = "<!-- end of settings -->";

// The README's table: a header, then one row per setting in table order, with
// the help text, the JSON member, the prefixed variable with its bare
// fallback, and the default. Enclosed in blank lines.
[[nodiscard]] std::string ReadmeSettingsTable();

// The manual page's list: one entry per setting in table order, the member
// and the variables as the term, the help text and the default as the
// definition. Enclosed in blank lines.
[[nodiscard]] std::string ManSettingsList();

// The default as the tables show it: the row's default_doc, else the
// record's default in backquotes, "empty" for the empty text.
[[nodiscard]] std::string DefaultDoc(const Setting& setting);

}  // namespace config

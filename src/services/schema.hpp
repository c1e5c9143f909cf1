#pragma once

// The client-application store's schema steps, one list per engine, run by
// the migration runner (lib/migrate) from an embedded source over the ledger
// table `migrations`.

#include <vector>

#include "migrate/embedded.hpp"

namespace services::detail {

// Steps 1 to 11 in SQLite's dialect.
[[nodiscard]] const std::vector<migrate::EmbeddedMigration>& SQLiteSchemaSteps();
// The same steps in PostgreSQL's dialect.
[[nodiscard]] const std::vector<migrate::EmbeddedMigration>& PostgresSchemaSteps();

}  // namespace services::detail

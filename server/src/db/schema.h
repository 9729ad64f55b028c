// Installs the platform schema, then applies db/migrations/*.sql in name order, each once
// and in its own transaction, recorded in korvana.schema_migrations.
#pragma once

#include <string>
#include <vector>

#include "db/pg.h"

namespace korvana::db {

struct SchemaReport {
    std::vector<std::string> applied;  // migrations applied by this start
};

// platform_sql_dir holds platform.sql (required) and realtime.sql (optional, applied after
// the migrations). Throws std::runtime_error naming the failing file and the database's
// message; a failing file leaves nothing of itself behind.
SchemaReport install_schema(Connection& admin, const std::string& platform_sql_dir,
                            const std::string& migrations_dir);

}  // namespace korvana::db

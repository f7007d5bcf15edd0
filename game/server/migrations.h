// The database schema as nine numbered migration scripts embedded in the server. Applied
// versions are recorded in schema_migrations; each script commits together with its version
// row, so a failed script leaves neither, and the schema version only grows.
#pragma once

#include <span>

#include "engine/types.h"
#include "game/server/database.h"

struct Migration {
    s64 version = 0;
    const char* script = "";
};

// The nine scripts, versions 1 to 9 in order.
std::span<const Migration> migration_table();

// Brings the database up to the newest version on a synchronous connection; stops at the
// first failing script with "migration % failed: %".
DbResult run_migrations(DbState& state);
DbResult run_migrations(DbState& state, std::span<const Migration> migrations);

// One statement without parameters that must give PGRES_COMMAND_OK (the debug world reset's
// schema drop and re-creation).
[[nodiscard]] bool db_exec_ddl(DbState& state, const char* sql);

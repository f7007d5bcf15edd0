/*
 * Brings the PostgreSQL schema up to date by running, in table order, the embedded scripts whose
 * version is not yet recorded in schema_migrations. Each script shares a transaction with the row
 * that records it, so it is either applied and recorded or leaves nothing behind. The run stops at
 * the first failure and keeps the scripts committed before it, and the next run resumes from
 * there. The calls block on the one connection in DbState, which must be open and outside a
 * transaction.
 */
#include "game/server/migrations.h"

#include <algorithm>

#include "definitions.h"
#include "engine/format.h"

namespace {

// The base schema. Order matters, since a REFERENCES target must already exist: subscriptions
// before users, users and block_types before blocks, entities before tasks. IF NOT EXISTS skips a
// table that is present without adding missing columns to it; that needs an ALTER in a later
// script. The primary key on item_slots.stack_id puts a stack in at most one slot, and CHECK (id =
// 1) holds world_clock to a single row, whose starting value is 6 * 3600 = 21600 and is kept if
// the row exists.
constexpr const char* MIGRATION_1 = R"sql(
DROP TYPE IF EXISTS subscription_status;
CREATE TYPE subscription_status AS ENUM (
    'incomplete', 'incomplete_expired', 'trialing', 'active', 'past_due', 'canceled', 'unpaid', 'paused'
);

CREATE TABLE IF NOT EXISTS subscriptions (
    id BIGINT PRIMARY KEY,
    stripe_subscription_id TEXT NOT NULL,
    stripe_checkout_id TEXT NOT NULL,
    status subscription_status NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
    id BIGINT PRIMARY KEY,
    username VARCHAR(20) NOT NULL UNIQUE,
    password TEXT NOT NULL,
    colour INT4 NOT NULL DEFAULT 0,
    firstname VARCHAR(255) NOT NULL,
    lastname VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    subscription_id BIGINT NOT NULL UNIQUE REFERENCES subscriptions(id),
    created TIMESTAMPTZ NOT NULL DEFAULT now(),
    starting_bundle_issued BOOLEAN NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS block_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS item_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS entity_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS blocks (
    id BIGSERIAL PRIMARY KEY,
    block_type BIGINT NOT NULL REFERENCES block_types(id),
    owner_id BIGINT REFERENCES users(id),
    x INT8 NOT NULL,
    y INT8 NOT NULL,
    health INT8 NOT NULL,
    state INT8 NOT NULL,
    build_progress FLOAT4 NOT NULL,
    needed_materials JSONB,
    data JSONB,
    generated BOOLEAN NOT NULL DEFAULT false,
    deleted BOOLEAN NOT NULL DEFAULT false,
    generator_version BIGINT
);
CREATE INDEX IF NOT EXISTS blocks_xy ON blocks (x, y);
CREATE INDEX IF NOT EXISTS blocks_generated_xy ON blocks (generated, x, y);

CREATE TABLE IF NOT EXISTS ask_orders (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    price INT8,
    volume INT8,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS bid_orders (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    price INT8,
    volume INT8,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS transactions (
    id BIGINT PRIMARY KEY,
    price INT8,
    volume INT8,
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    buyer BIGINT REFERENCES users(id),
    seller BIGINT REFERENCES users(id),
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS entities (
    id BIGSERIAL PRIMARY KEY,
    entity_type BIGINT NOT NULL REFERENCES entity_types(id),
    owner_id BIGINT REFERENCES users(id),
    x FLOAT4 NOT NULL,
    y FLOAT4 NOT NULL,
    health INT8 NOT NULL,
    data JSONB,
    deleted BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS entities_xy ON entities (x, y);
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);

CREATE TABLE IF NOT EXISTS stockpiles (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    start_x INT8 NOT NULL,
    start_y INT8 NOT NULL,
    end_x INT8 NOT NULL,
    end_y INT8 NOT NULL,
    "current" INT8 NOT NULL,
    capacity INT8 NOT NULL
);
CREATE INDEX IF NOT EXISTS stockpiles_owner ON stockpiles (owner_id);
CREATE INDEX IF NOT EXISTS stockpiles_bounds ON stockpiles (start_x, start_y, end_x, end_y);

CREATE TABLE IF NOT EXISTS stockpile_slots (
    stockpile_id BIGINT NOT NULL REFERENCES stockpiles(id) ON DELETE CASCADE,
    x INT8 NOT NULL,
    y INT8 NOT NULL,
    item_id INT8 NOT NULL DEFAULT 0,
    state INT8 NOT NULL,
    PRIMARY KEY (stockpile_id, x, y)
);
CREATE INDEX IF NOT EXISTS stockpile_slots_item ON stockpile_slots (item_id);

CREATE TABLE IF NOT EXISTS task_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS tasks (
    id BIGINT PRIMARY KEY,
    task_type BIGINT NOT NULL REFERENCES task_types(id),
    owner_id BIGINT NOT NULL REFERENCES users(id),
    parent_id BIGINT CONSTRAINT tasks_parent_id_fkey REFERENCES tasks(id) ON DELETE CASCADE,
    assigned_brimlet_id BIGINT REFERENCES entities(id) ON DELETE SET NULL,
    state INT8 NOT NULL,
    location_x INT8 NOT NULL,
    location_y INT8 NOT NULL,
    order_index INT8 NOT NULL DEFAULT 0,
    data JSONB
);
CREATE INDEX IF NOT EXISTS tasks_owner ON tasks (owner_id);
CREATE INDEX IF NOT EXISTS tasks_parent ON tasks (parent_id);
CREATE INDEX IF NOT EXISTS tasks_type ON tasks (task_type);

CREATE TABLE IF NOT EXISTS item_stacks (
    id BIGINT PRIMARY KEY,
    item_type BIGINT NOT NULL REFERENCES item_types(id),
    count INT8 NOT NULL,
    state INT8 NOT NULL,
    owner_id BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS item_slots (
    stack_id BIGINT PRIMARY KEY REFERENCES item_stacks(id) ON DELETE CASCADE,
    owner_kind INT8 NOT NULL,
    owner_key INT8 NOT NULL,
    x INT8 NOT NULL,
    y INT8 NOT NULL,
    slot_index INT8 NOT NULL DEFAULT 0,
    state INT8 NOT NULL
);
CREATE INDEX IF NOT EXISTS item_slots_owner ON item_slots (owner_kind, owner_key);
CREATE INDEX IF NOT EXISTS item_slots_xy ON item_slots (x, y);

CREATE TABLE IF NOT EXISTS world_clock (
    id INT2 PRIMARY KEY CHECK (id = 1),
    elapsed_game_seconds FLOAT8 NOT NULL
);

-- 06:00 of the first day.
INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, 21600.0) ON CONFLICT (id) DO NOTHING;

-- Development administrator account. Remove or replace it before any real deployment.
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
VALUES (1, 'dev-admin', 'dev-admin', 'active') ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
VALUES (1, 'ondrel', '', 'Ondrel', 'Admin', 'ondrel@brimlets.invalid', 1) ON CONFLICT (username) DO NOTHING;
)sql";

// The partial unique index covers only rows with status 2, so a vassal may have many contracts in
// other states. It is checked at once, not at commit: to move a vassal from contract 7 to contract
// 9, take 7 out of status 2 before putting 9 into it. Terms go with their contract;
// supersedes_contract_id has no foreign key, so the database does not check it.
constexpr const char* MIGRATION_2 = R"sql(
CREATE TABLE IF NOT EXISTS player_contracts (
    id BIGINT PRIMARY KEY,
    liege_id BIGINT NOT NULL REFERENCES users(id),
    vassal_id BIGINT NOT NULL REFERENCES users(id),
    proposed_by BIGINT NOT NULL REFERENCES users(id),
    status INT8 NOT NULL,
    supersedes_contract_id BIGINT NOT NULL DEFAULT 0,
    created TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (liege_id <> vassal_id)
);
-- A vassal has at most one active (status 2) contract.
CREATE UNIQUE INDEX IF NOT EXISTS player_contracts_one_active_liege ON player_contracts (vassal_id) WHERE status = 2;
CREATE INDEX IF NOT EXISTS player_contracts_liege_status ON player_contracts (liege_id, status);
CREATE INDEX IF NOT EXISTS player_contracts_vassal_status ON player_contracts (vassal_id, status);

CREATE TABLE IF NOT EXISTS player_contract_terms (
    contract_id BIGINT NOT NULL REFERENCES player_contracts(id) ON DELETE CASCADE,
    term_index INT8 NOT NULL,
    kind INT8 NOT NULL,
    value_a INT8 NOT NULL DEFAULT 0,
    value_b INT8 NOT NULL DEFAULT 0,
    text TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (contract_id, term_index)
);
CREATE INDEX IF NOT EXISTS player_contract_terms_contract ON player_contract_terms (contract_id, term_index);
)sql";

// Three uniqueness rules meet here: a chunk has one owner, an owner has one chunk, and a spiral
// index is used once. If player 5 holds (0, 0) at index 0, a second chunk for player 5 is refused,
// and so is index 0 for player 6.
constexpr const char* MIGRATION_3 = R"sql(
CREATE TABLE IF NOT EXISTS chunk_claims (
    x INT8 NOT NULL,
    y INT8 NOT NULL,
    owner_id BIGINT NOT NULL REFERENCES users(id),
    spiral_index INT8 NOT NULL,
    claimed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (x, y)
);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_owner ON chunk_claims (owner_id);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_spiral_index ON chunk_claims (spiral_index);
)sql";

// camera_position_set tells a position saved at (0, 0) from the default (0, 0) of an account that
// never saved one. The defaults also fill the rows already present, as NOT NULL requires.
constexpr const char* MIGRATION_4 = R"sql(
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_x FLOAT4 NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_y FLOAT4 NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_position_set BOOLEAN NOT NULL DEFAULT false;
)sql";

// None of these scripts creates camera_z, so on a database built from them alone this changes
// nothing.
constexpr const char* MIGRATION_5 = R"sql(
ALTER TABLE users DROP COLUMN IF EXISTS camera_z;
)sql";

// Overwrites the colour of every existing account, not just the old default of 0. As the version
// is then recorded, colours stored later are not reset.
constexpr const char* MIGRATION_6 = R"sql(
ALTER TABLE users ALTER COLUMN colour SET DEFAULT -1;
UPDATE users SET colour = -1;
)sql";

// The subscription comes first because users.subscription_id is NOT NULL and references it. ON
// CONFLICT (id) leaves an existing row 0 as it is.
constexpr const char* MIGRATION_7 = R"sql(
-- The world owner: player 0 owns everything that world generation creates.
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
VALUES (0, 'gaia', 'gaia', 'active') ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
VALUES (0, 'gaia', '', 'Gaia', 'World', 'gaia@brimlets.invalid', 0) ON CONFLICT (id) DO NOTHING;
)sql";

// Repeats the deleted column and index for an entities table that existed before MIGRATION_1 and
// was therefore skipped there. The ALTER must precede the updates, which read the column. A cow at
// -3 goes to 100 and a pig at 0 to 80, while a pig at 1 keeps its health. If a type name is
// absent, the subquery yields NULL and no row matches.
constexpr const char* MIGRATION_8 = R"sql(
ALTER TABLE entities ADD COLUMN IF NOT EXISTS deleted BOOLEAN NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);
-- Animals stored dead but not deleted come back at full health.
UPDATE entities SET health = 100
WHERE deleted = false AND health <= 0 AND entity_type = (SELECT id FROM entity_types WHERE name = 'Cow');
UPDATE entities SET health = 80
WHERE deleted = false AND health <= 0 AND entity_type = (SELECT id FROM entity_types WHERE name = 'Pig');
)sql";

// The dropped name must match the one given in MIGRATION_1; with another name IF EXISTS would pass
// silently and the immediate check would remain. Now child 12 may be inserted before its parent 11
// in one transaction, but if 11 is still missing at the commit, the commit fails.
constexpr const char* MIGRATION_9 = R"sql(
-- A task tree is written parent and children in one batch, in any order: the parent check
-- waits for the commit.
ALTER TABLE tasks DROP CONSTRAINT IF EXISTS tasks_parent_id_fkey;
ALTER TABLE tasks ADD CONSTRAINT tasks_parent_id_fkey
    FOREIGN KEY (parent_id) REFERENCES tasks(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
)sql";

// Run from first to last without sorting, so a script must stand after those it builds on. Editing
// a script has no effect on a database that has recorded its version; a change needs a new entry
// with an unused version.
constexpr Migration MIGRATIONS[] = {
    {1, MIGRATION_1}, {2, MIGRATION_2}, {3, MIGRATION_3}, {4, MIGRATION_4}, {5, MIGRATION_5},
    {6, MIGRATION_6}, {7, MIGRATION_7}, {8, MIGRATION_8}, {9, MIGRATION_9},
};

// Returns a view into the caller's text, valid only as long as that text. For "\n  SELECT 1;\n"
// first is 3 and last is 11, which gives 9 characters.
std::string_view trim_script(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::span<const Migration> migration_table() { return MIGRATIONS; }

DbResult run_migrations(DbState& state) { return run_migrations(state, migration_table()); }

DbResult run_migrations(DbState& state, std::span<const Migration> migrations) {
    PGresult* result = PQexec(state.connection,
                              "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at "
                              "timestamptz NOT NULL DEFAULT now())");
    // The check reads the result, so PQclear has to come after it.
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, "migrate", "schema_migrations");
    if (result) PQclear(result);
    if (!check.ok) return {false, std::move(check.error)};

    // PQexecParams can ask for binary results, which PQexec cannot; a BIGINT then arrives as eight
    // bytes in network byte order.
    result = PQexecParams(state.connection, "SELECT version FROM schema_migrations", 0, nullptr, nullptr, nullptr,
                          nullptr, DB_FORMAT_BINARY);
    check = db_result_ok(result, PGRES_TUPLES_OK, "migrate", "schema_migrations");
    if (!check.ok) {
        if (result) PQclear(result);
        return {false, std::move(check.error)};
    }
    std::vector<s64> applied_versions;
    int version_column = PQfnumber(result, "version");
    for (int row = 0, rows = PQntuples(result); row < rows; ++row)
        applied_versions.push_back(db_int8_value(result, row, version_column));
    PQclear(result);
    // The highest version serves the log lines only. Whether a script runs depends on its own
    // version being recorded: with 1, 2, 3 and 5 present, 4 still runs and current stays 5.
    s64 current = 0;
    for (s64 version : applied_versions) current = std::max(current, version);

    s64 applied = 0;
    for (const Migration& migration : migrations) {
        // Skipped without being recorded, so the version still runs once its script has content.
        if (trim_script(migration.script).empty()) continue;
        if (std::find(applied_versions.begin(), applied_versions.end(), migration.version) != applied_versions.end())
            continue;
        // The script must end with its own semicolon, as only a newline separates it from the
        // INSERT, and must hold no BEGIN or COMMIT, which would break the single transaction. The
        // version is formatted into the text because a parameterised call accepts just one
        // statement.
        std::string text = format("BEGIN;\n%\nINSERT INTO schema_migrations(version) VALUES (%);\nCOMMIT;",
                                  std::string_view(migration.script), migration.version);
        std::string params_text = format("version %", migration.version);
        f64 start = db_log_begin("migrate", "schema", text, params_text);
        // PQexec stops at the first failing statement and otherwise returns the last one's result,
        // so a single check covers the whole text.
        result = PQexec(state.connection, text.c_str());
        std::string table_word = format("v%", migration.version);
        check = db_result_ok(result, PGRES_COMMAND_OK, "migrate", table_word);
        if (result) PQclear(result);
        if (!check.ok) {
            // A failed statement leaves the session in an aborted transaction that refuses further
            // commands until it is rolled back. check.error was filled before this, so the message
            // returned is the script's, not the rollback's.
            if (PGresult* rollback = PQexec(state.connection, "ROLLBACK")) PQclear(rollback);
            std::string error = format("migration % failed: %", migration.version, check.error);
            log_error(TOPIC_DATABASE, "%", error);
            return {false, std::move(error)};
        }
        db_log_finish("migrate", "schema", -1, params_text, start);
        log_info(TOPIC_DATABASE, "Applied migration %.", migration.version);
        ++applied;
        current = std::max(current, migration.version);
    }
    if (applied == 0)
        log_info(TOPIC_DATABASE, "Database schema up to date (version %).", current);
    else
        log_info(TOPIC_DATABASE, "Database migrations: applied % (schema now at version %).", applied, current);
    return {true, {}};
}

// Fits statements that return no rows: a SELECT ends in PGRES_TUPLES_OK and would count as a
// failure. It opens no transaction of its own, so after a failure inside the caller's transaction
// the caller has to roll back.
bool db_exec_ddl(DbState& state, const char* sql) {
    PGresult* result = PQexec(state.connection, sql);
    // PQexec can return null, for example when memory runs out; the error text is therefore taken
    // from the connection, not from the result.
    bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        log_error(TOPIC_DATABASE, "db_exec_ddl failed: %\nSQL: %", std::string_view(PQerrorMessage(state.connection)),
                  std::string_view(sql));
    if (result) PQclear(result);
    return ok;
}

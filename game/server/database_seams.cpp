#include "game/server/database_seams.h"

#include "game/block/block.h"
#include "game/server/database.h"

namespace {
bool defers_writes(const DbState& state) {
    return state.connection && state.pipeline_active && !state.frame_flush_active;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks

DbRowWrite db_upsert_block(DbState& state, Block& block) {
    if (!state.connection) return {false, false, "upsert.blocks: no database connection"};
    // Flagged and queued, the block reaches the frame flush, which writes it once the row writer
    // exists; nothing is lost meanwhile.
    block_mark_persist_dirty(&block);
    return {true, true, {}};
}

// ---------------------------------------------------------------------------------------------
// The world's side: the same writers on the main connection

void fill_database_outbox(WorldOutbox& outbox) {
    outbox.database_connected = [] { return main_db.connection != nullptr; };
    outbox.writes_deferred = [] { return defers_writes(main_db); };
    outbox.upsert_block = [](Block& block) { return db_upsert_block(main_db, block); };
    outbox.upsert_entity = [](Entity& entity) { return db_upsert_entity(main_db, entity); };
    outbox.delete_entity = [](entity_id id) { return db_delete_entity(main_db, id); };
    // The stacks of a world without a database need no row.
    outbox.upsert_item = [](ItemStack* stack) {
        if (!main_db.connection) return DbResult{true, {}};
        return db_upsert_item(main_db, stack);
    };
}

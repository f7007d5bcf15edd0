#include "game/server/database_seams.h"

#include "game/block/block.h"
#include "game/entity/entity.h"
#include "game/item/item_stack.h"
#include "game/server/block_rows.h"
#include "game/server/database.h"

namespace {
bool defers_writes(const DbState& state) {
    return state.connection && state.pipeline_active && !state.frame_flush_active;
}
}  // namespace

DbRowWrite db_upsert_entity(DbState& state, Entity& entity) {
    if (!state.connection) return {false, false, "upsert.entities: no database connection"};
    // Flagged, the entity reaches the frame flush, which writes every queued entity once the row
    // writer exists; nothing is lost meanwhile.
    entity_mark_persist_dirty(&entity);
    return {true, true, {}};
}

DbRowWrite db_delete_entity(DbState& state, entity_id id) {
    if (defers_writes(state)) {
        Entity* entity = get_entity_raw(id);
        if (!entity) return {false, false, "delete.entities: entity not found"};
        entity->lifecycle_state = entity->lifecycle_state | ENTITY_STATE::DESTROYED;
        return {true, true, {}};
    }
    if (!state.connection) return {false, false, "delete.entities: no database connection"};
    return {false, false, "delete.entities: the entities row delete is not available"};
}

// ---------------------------------------------------------------------------------------------
// Item stacks

DbResult db_upsert_item(DbState& state, ItemStack* stack) {
    (void)state;
    if (!stack) return {false, "upsert.item_stacks: null stack"};
    dirty_flag_test_and_set(stack->db_dirty);
    return {true, {}};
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

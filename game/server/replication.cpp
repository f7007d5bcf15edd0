#include "game/server/replication.h"

#include "definitions.h"
#include "game/block/block.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/outbox.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"

// The passes over objects come with the object model and the client connections; until then
// there is nothing to replicate or to mark.
void send_replication_update() {}
void persist_dirty_blocks(bool force) { (void)force; }
void persist_dirty_entities(bool force) { (void)force; }
void checkpoint_generated_blocks() {}

void db_flush_frame() {
    if (!main_db.connection || !main_db.pipeline_active) return;
    main_db.frame_flush_active = true;
    // The writes of the dirty queues, destroyed objects and exchanges join the batch here once
    // their row writers exist; their take of the dirty queues (db_flush_dirty_queues) passes this
    // gate. While it is closed the objects stay flagged and queued for a later frame, so that a
    // world that marks faster than the database writes (or a lost connection) cannot grow the
    // unsent statements without bound. Statements queued earlier in the frame are closed by this
    // sync.
    bool take_dirty_queues = !db_frame_backlog_full(main_db);
    (void)take_dirty_queues;
    if (!db_async_sync_frame(main_db)) log_error(TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    db_async_pump(main_db);
    main_db.frame_flush_active = false;
}

// ---------------------------------------------------------------------------------------------
// Senders (not yet sending)

// Until the frame flush writes entity rows an entity that needs its row only gets its
// persistence flag and id queued, which the flush then takes.
bool persist_entity_if_needed(Entity& entity, bool force) {
    if (!main_db.connection || !entity_should_persist(&entity)) return false;
    if (!(force || entity.persist_dirty)) return false;
    entity_mark_persist_dirty(&entity);
    return true;
}

// Leaves `dirty` set: the stack still has to reach its clients once the sender exists.
void flush_dirty_item(ItemStack& stack) { (void)stack; }

namespace {

bool init_item(const ItemStack* stack, _ENetPeer* peer) {
    (void)peer;
    return stack != nullptr;
}

bool init_item_by_id(item_id id, _ENetPeer* peer) {
    std::lock_guard lock(item_pools_mutex);
    const ItemStack* stack = get_item(id);
    if (!stack) return false;
    return send_replication_init_item(stack, peer);
}

void destroy_item(const ItemStack* stack) { (void)stack; }

void update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    (void)workshop_id;
    (void)workshop_tile;
    (void)order;
}

void destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id) {
    (void)workshop_id;
    (void)workshop_tile;
    (void)order_id;
}

// Until the block row writer exists a block that needs its row only gets its persistence flag
// and id queued, which is what the pipelined connection does anyway: the frame flush writes it.
bool persist_block(Block& block, bool force) {
    if (!main_db.connection) return false;
    bool owned = block.owner_id != 0;
    bool generated = (u64(block.id) & GENERATED_ID_BIT) != 0;
    if (owned ? !(force || block.persist_dirty) : !(generated && block.persist_dirty)) return false;
    block_mark_persist_dirty(&block);
    return true;
}

void destroy_entity(const Entity& entity) { (void)entity; }

void init_task_with_children(const Task* task) { (void)task; }

}  // namespace

void fill_replication_outbox(WorldOutbox& outbox) {
    outbox.persist_block_if_needed = persist_block;
    outbox.send_init_item = init_item;
    outbox.send_init_item_by_id = init_item_by_id;
    outbox.send_destroy_item = destroy_item;
    outbox.send_update_craftorder = update_craftorder;
    outbox.send_destroy_craftorder = destroy_craftorder;
    outbox.send_destroy_entity = destroy_entity;
    outbox.send_init_task_with_children = init_task_with_children;
}

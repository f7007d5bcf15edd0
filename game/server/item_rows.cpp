/*
 * Moves item stacks between memory and two tables, item_stacks for the stack itself and item_slots
 * for its owner and place. Both writers first ask defers_writes: if it holds they only mark the
 * stack in memory, otherwise they send their statements, queued in an active pipeline or run one
 * by one. The chunk read goes the other way: it rebuilds a stack and slot from each row, has
 * owner_present check the owner, and adds them to the pool of the chunk's group. A chunk's blocks
 * and entities and the stockpiles must therefore be in memory before its items are read, or their
 * stacks are skipped.
 */
#include "game/server/item_rows.h"

#include <mutex>
#include <string>

#include "definitions.h"
#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/database.h"
#include "game/server/database_type_names.h"
#include "game/stockpile.h"

namespace {

// Inserts a new stack or overwrites the stored one, so the writer need not know whether the row
// exists, and writing the same stack twice leaves one row.
constexpr const char* UPSERT_STACK_SQL =
    "INSERT INTO item_stacks(id, owner_id, item_type, count, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) "
    "DO UPDATE SET owner_id = EXCLUDED.owner_id, item_type = EXCLUDED.item_type, count = EXCLUDED.count, state = "
    "EXCLUDED.state";
// The conflict key is the stack, not the owner or place: a stack that moves rewrites its one slot
// row instead of gaining a second.
constexpr const char* UPSERT_SLOT_SQL =
    "INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7) ON CONFLICT (stack_id) DO UPDATE SET owner_kind = EXCLUDED.owner_kind, owner_key = "
    "EXCLUDED.owner_key, x = EXCLUDED.x, y = EXCLUDED.y, slot_index = EXCLUDED.slot_index, state = EXCLUDED.state";
constexpr const char* DELETE_STACK_SQL = "DELETE FROM item_stacks WHERE id = $1";

using Lock = std::lock_guard<std::recursive_mutex>;

// False without a connection, so that the writers go on to report the missing connection instead
// of marking a stack for later.
bool defers_writes(const DbState& state) { return state.connection && db_writes_deferred(state); }

// For refusals made before a statement is built: the text is logged here and also returned, so a
// caller that logs the error again writes it twice.
DbResult failure(std::string error) {
    log_error(TOPIC_DATABASE, "%", error);
    return {false, std::move(error)};
}

template <class BlockRecord>
bool live_block(const BlockRecord* block) {
    // A block flagged DESTROYED counts as missing just as a null one does, so no stack is attached
    // to an owner that is about to go.
    return block && !has_flag(block->state, BLOCK_STATE::DESTROYED);
}

// Must be asked before a stored number is cast to u8: the cast would cut 258 to 2 and make a bad
// value look like a good one.
bool fits_in_byte(s64 value) { return value >= 0 && value <= 255; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

DbResult db_upsert_item(DbState& state, ItemStack* stack) {
    if (!stack) return failure("upsert.item_stacks: null stack");
    // Success here means only that the stack is flagged; no row is written yet. The null test has
    // to come first, because marking dereferences the stack.
    if (defers_writes(state)) {
        (void)mark_item_stack_db_dirty(*stack);
        return {true, {}};
    }
    if (!state.connection) return {false, "upsert.item_stacks: no database connection"};

    // The slot is read across the two statements, so its pool must not change meanwhile.
    Lock lock(item_pools_mutex);
    const ItemSlot* slot = get_item_slot(stack->id);
    // Slot and type are both checked before the first statement, so a refusal here leaves neither
    // table half written.
    if (!slot) return failure(format("upsert.item_stacks: missing slot stack=%", stack->id));
    // The column holds the database's own id for the type, and 0 means that it has none.
    s64 type_id = db_item_type_id(state, stack->item_type);
    if (type_id == 0)
        return failure(format("upsert.item_stacks: unknown item_type % (not seeded)",
                              db_item_type_name(stack->item_type)));

    // Values are bound by position: the order of these calls must match $1 to $5 in the statement,
    // and the slot's calls below $1 to $7.
    DbParams stack_params;
    stack_params.add_u64(u64(stack->id));
    stack_params.add_u64(u64(stack->owner_id));
    stack_params.add_int8(type_id);
    stack_params.add_int8(stack->count);
    // States are stored as their byte value, 0 to 255, which is the range the chunk read insists
    // on.
    stack_params.add_int8(s64(u8(stack->state)));
    DbParams slot_params;
    slot_params.add_u64(u64(stack->id));
    slot_params.add_int8(s64(u8(slot->owner.kind)));
    slot_params.add_u64(slot->owner.key);
    slot_params.add_int8(slot->pos.x);
    slot_params.add_int8(slot->pos.y);
    slot_params.add_int8(slot->index);
    slot_params.add_int8(s64(u8(slot->state)));

    f64 start = db_log_begin("upsert", "item_stacks", UPSERT_STACK_SQL,
                             format("stack=% type=% count=% state=%", stack->id,
                                    db_item_type_name(stack->item_type), stack->count, stack->state));
    if (state.pipeline_active) {
        // The slot statement is queued even when the stack statement was refused: each is
        // reported on its own, and the stack stays flagged by its caller until both are in.
        DbResult stack_sent =
            db_send_or_exec_params(state, UPSERT_STACK_SQL, stack_params, "upsert", "item_stacks", u64(stack->id));
        DbResult slot_sent =
            db_send_or_exec_params(state, UPSERT_SLOT_SQL, slot_params, "upsert", "item_slots", u64(stack->id));
        // Ok only when both statements were taken; if both were refused, the caller sees the
        // stack's error. No finish line is logged, since a queued statement has no result yet.
        if (!stack_sent.ok) return stack_sent;
        return slot_sent;
    }

    DbResult written =
        db_send_or_exec_params(state, UPSERT_STACK_SQL, stack_params, "upsert", "item_stacks", u64(stack->id));
    // The slot row depends on its stack row, so without a stack row the slot is not tried.
    if (!written.ok) return written;
    db_log_finish("upsert", "item_stacks", 1, "", start);
    start = db_log_begin("upsert", "item_slots", UPSERT_SLOT_SQL,
                         format("stack=% owner=% pos=% state=%", stack->id, slot->owner, slot->pos, slot->state));
    written = db_send_or_exec_params(state, UPSERT_SLOT_SQL, slot_params, "upsert", "item_slots", u64(stack->id));
    if (!written.ok) return written;
    db_log_finish("upsert", "item_slots", 1, "", start);
    return {true, {}};
}

DbResult db_delete_item(DbState& state, item_id id) {
    if (defers_writes(state)) {
        // Held from the lookup to the marking, because the pointer leads into a pool that must not
        // change in between.
        Lock lock(item_pools_mutex);
        ItemStack* stack = get_item_raw(id);
        if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return {false, {}};
        // The record stays in its pool with the flag set; the frame flush finds it there, deletes
        // the rows and removes it.
        set_item_stack_destroyed(*stack);
        return {true, {}};
    }
    if (!state.connection) return {false, "delete.item_stacks: no database connection"};

    DbParams params;
    params.add_u64(u64(id));
    f64 start = db_log_begin("delete", "item_stacks", DELETE_STACK_SQL, format("stack=%", id));
    DbResult deleted = db_send_or_exec_params(state, DELETE_STACK_SQL, params, "delete", "item_stacks", u64(id));
    // Within a pipeline the delete is merely queued at this point, so it cannot be logged as
    // finished.
    if (deleted.ok && !state.pipeline_active) db_log_finish("delete", "item_stacks", -1, "", start);
    return deleted;
}

// ---------------------------------------------------------------------------------------------
// The chunk read

namespace {

// Whether the row's owner may take the stack; the skip lines name the owner that is missing.
// `kind` is the stored value, which need not name a kind.
bool owner_present(ItemSlot& slot, s64 kind, const ItemStack& stack, const Chunk& chunk) {
    u64 key = slot.owner.key;
    // A kind outside 0 to 255 becomes NONE and ends in the refusal at the bottom, which logs the
    // stored number uncut.
    switch (fits_in_byte(kind) ? OWNER_KIND(u8(kind)) : OWNER_KIND::NONE) {
        case OWNER_KIND::CHUNK_GROUP:
            // Group ids are handed out afresh every run: a stack on the ground belongs to the
            // group that steps its chunk now.
            slot.owner.key = u64(chunk.group->id);
            return true;
        case OWNER_KIND::WORKSHOP:
            if (live_block(get_workshop_globally_raw(block_id(key)))) return true;
            log_warning(TOPIC_DATABASE, "read.items: stack % references missing workshop owner=% at %; skipping.",
                        stack.id, key, slot.pos);
            return false;
        case OWNER_KIND::ENTITY:
            if (get_entity(entity_id(key))) return true;
            log_warning(TOPIC_DATABASE, "read.items: stack % references missing entity owner=% at %; skipping.",
                        stack.id, key, slot.pos);
            return false;
        case OWNER_KIND::STOCKPILE:
            // A missing stockpile is refused without a log line of its own; the stack shows only
            // in the skipped count.
            return stockpiles_by_id.count(stockpile_id(key)) != 0;
        case OWNER_KIND::EXCHANGE:
            if (live_block(get_exchange_globally_raw(block_id(key)))) return true;
            log_warning(TOPIC_DATABASE, "read.items: stack % references missing exchange owner=% at %; skipping.",
                        stack.id, key, slot.pos);
            return false;
        default:
            break;
    }
    log_warning(TOPIC_DATABASE, "read.items: stack % has unsupported owner kind=% key=% at %; skipping.", stack.id,
                kind, key, slot.pos);
    return false;
}

}  // namespace

void db_read_items_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query) {
    Chunk* chunk = db_chunk_to_hydrate(key, prefetched, true);
    // This return does not touch `prefetched`, so releasing it on this path is up to the helper.
    if (!chunk) return;

    DbParams params;
    db_add_chunk_tile_rectangle(params, key);
    DbChunkRead read =
        db_read_chunk_rows(state, prefetched, allow_query, CHUNK_ITEM_STACKS_SQL, params, "items", format("chunk=%", key));
    PGresult* result = read.result;
    f64 start = read.start;
    if (!result) return;

    // Columns are found by name, so their order in the query is free. PQfnumber gives -1 for a
    // name the result lacks.
    int c_id = PQfnumber(result, "id");
    int c_owner = PQfnumber(result, "owner_id");
    int c_type = PQfnumber(result, "item_type");
    int c_count = PQfnumber(result, "count");
    int c_state = PQfnumber(result, "state");
    int c_kind = PQfnumber(result, "owner_kind");
    int c_key = PQfnumber(result, "owner_key");
    int c_x = PQfnumber(result, "x");
    int c_y = PQfnumber(result, "y");
    int c_index = PQfnumber(result, "slot_index");
    int c_slot_state = PQfnumber(result, "slot_state");
    // One missing column keeps the loop from running at all, but the result is still released and
    // the read logged, with loaded=0 and skipped=0.
    bool columns_found = c_id >= 0 && c_owner >= 0 && c_type >= 0 && c_count >= 0 && c_state >= 0 && c_kind >= 0 &&
                         c_key >= 0 && c_x >= 0 && c_y >= 0 && c_index >= 0 && c_slot_state >= 0;
    int rows = PQntuples(result);
    s64 loaded = 0;
    s64 skipped = 0;
    // Covers every row, so the pool stays unchanged between one add and the next. The mutex is
    // recursive, so functions called from the loop may take it again.
    Lock lock(item_pools_mutex);
    for (int row = 0; columns_found && row < rows; ++row) {
        s64 id = db_int8_value(result, row, c_id);
        s64 owner_id = db_int8_value(result, row, c_owner);
        s64 type_id = db_int8_value(result, row, c_type);
        s64 count = db_int8_value(result, row, c_count);
        s64 stack_state = db_int8_value(result, row, c_state);
        s64 kind = db_int8_value(result, row, c_kind);
        s64 owner_key = db_int8_value(result, row, c_key);
        world_tile pos(db_int8_value(result, row, c_x), db_int8_value(result, row, c_y));
        s64 slot_index = db_int8_value(result, row, c_index);
        s64 slot_state = db_int8_value(result, row, c_slot_state);

        // The writers never store these; such a row names no stack the server could have made.
        if (id < 0 || owner_id < 0 || owner_key < 0 || !fits_in_byte(stack_state) || !fits_in_byte(slot_state)) {
            ++skipped;
            continue;
        }
        Type type = db_item_type_from_id(state, type_id);
        // Empty is refused along with unknown types: such a stack would take a slot without
        // holding an item.
        if (!type || type == type_of<Empty>()) {
            log_warning(TOPIC_DATABASE, "read.items: stack % at % has unknown item_type id=%; skipping.", id, pos,
                        type_id);
            ++skipped;
            continue;
        }

        ItemStack stack;
        // A stored id of 0 names no stack, so the stack gets a fresh one. Any other id is reported
        // to the counter, since a later allocation must not hand it out again.
        if (id == 0) {
            stack.id = allocate_item_id();
        } else {
            stack.id = item_id(u64(id));
            remember_item_id(stack.id);
        }
        stack.owner_id = player_id(u64(owner_id));
        stack.item_type = type;
        stack.count = count;
        stack.state = ITEM_STATE(u8(stack_state));
        // Loading is not a change: with `db_dirty` set, the next flush would write every stack
        // straight back.
        stack.dirty = false;
        stack.db_dirty = false;
        stack.db_saved = true;

        ItemSlot slot;
        // The cast may cut a bad kind here; owner_present gets the uncut value and refuses the row
        // before the slot is used.
        slot.owner = ItemOwner{OWNER_KIND(u8(kind)), u64(owner_key)};
        slot.pos = pos;
        slot.index = slot_index;
        // Taken from the stack, not from the row, as the two differ when the row held 0.
        slot.stack_id = stack.id;
        slot.state = ITEM_SLOT_STATE(u8(slot_state));
        slot.pool_index = -1;

        // Has to run before the add, because it also rewrites the slot: a ground stack stored
        // under group 7 enters the pool under 12 if group 12 has the chunk now.
        if (!owner_present(slot, kind, stack, *chunk)) {
            ++skipped;
            continue;
        }
        // The stack goes to the pool of the chunk's group whatever its owner kind. A refused add
        // counts as skipped, so loaded and skipped together equal the rows once all columns are
        // found.
        if (item_pool_add(chunk->group->id, stack, slot))
            ++loaded;
        else
            ++skipped;
    }
    // Skipped rows use `continue`, so every path that got a result passes here and releases it
    // once.
    PQclear(result);
    db_log_finish("read", "items", rows, format("chunk=% loaded=% skipped=%", key, loaded, skipped), start);
}

/*
 * Writes, deletes and tombstones rows of the blocks table, and sees the row change of a block
 * leaving memory through to the database. The writers either send a statement through db_write_row
 * or, when writes are deferred, only flag a block for the frame flush. The removal path starts at
 * submit_removal, called through the world's outbox: it picks an action by owner and id, copies
 * the block and calls the db_submit functions on main_db. What they could not submit waits in the
 * shared pending list until a retry succeeds. The list has no lock, so everything here must stay
 * on the main thread.
 */
#include "game/server/block_rows.h"

#include "definitions.h"
#include "engine/format.h"
#include "game/chunk.h"
#include "game/generated_ids.h"
#include "game/object.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_type_names.h"

// ---------------------------------------------------------------------------------------------
// Row writers

namespace {

// On a known id the twelve other columns are all replaced, including generated and deleted. A
// tombstone therefore overwrites an earlier override row, and a later write with deleted false
// makes the row live again.
constexpr const char* UPSERT_BLOCK_SQL =
    "INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
    "generated, deleted, generator_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON "
    "CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, "
    "y = EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, build_progress = EXCLUDED.build_progress, "
    "needed_materials = EXCLUDED.needed_materials, data = EXCLUDED.data, generated = EXCLUDED.generated, deleted = "
    "EXCLUDED.deleted, generator_version = EXCLUDED.generator_version";
constexpr const char* DELETE_BLOCK_SQL = "DELETE FROM blocks WHERE id = $1";

// Rows of generated blocks carry the version of the generator that made the block.
constexpr s64 BLOCK_GENERATOR_VERSION = 1;
// How many bytes of each JSON text the context line of a failed upsert shows.
constexpr s64 CONTEXT_PREVIEW_BYTES = 64;

}  // namespace

DbRowWrite db_upsert_block_row(DbState& state, Block& block, bool generated, bool deleted) {
    if (!state.connection) return {false, false, "upsert.blocks: no database connection"};
    if (db_writes_deferred(state)) {
        // No field values are captured here. The mark lies in the block itself, so it only helps
        // when the caller passed the block stored in its chunk and not a copy.
        block_mark_persist_dirty(&block);
        if (deleted) (void)set_block_destroyed(block);
        return {true, true, {}};
    }

    std::string_view type_name = db_block_type_name(block.block_type);
    s64 type_id = db_block_type_id(state, block.block_type);
    // 0 stands for a type with no stored id. Refusing it before the parameters are built keeps
    // rows with block_type 0 out of the table.
    if (type_id == 0) {
        std::string error = format("upsert.blocks: unknown block_type % (not seeded)", type_name);
        log_error(TOPIC_DATABASE, "%", error);
        return {false, false, std::move(error)};
    }

    // Both texts stay in locals because the failure context below also reports their sizes and
    // first bytes.
    std::string needed_materials = block_needed_materials_to_json(block);
    std::string data = block_specialization_to_json(block);
    DbParams params;
    params.add_u64(block.id);
    params.add_int8(type_id);
    // A generated row stores NULL whatever owner the block holds. The null still fills $3, so the
    // parameters after it keep their numbers.
    if (generated)
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    else
        params.add_u64(block.owner_id);
    params.add_int8(block.pos.x);
    params.add_int8(block.pos.y);
    params.add_int8(s64(block.health));
    // Going through u8 keeps the stored number within 0 to 255, the range the chunk readers
    // accept; they skip a row whose state lies outside it.
    params.add_int8(s64(u8(block.state)));
    params.add_text(float_text(f64(block.build_progress)));
    params.add_text(needed_materials);
    params.add_text(data);
    params.add_bool(generated);
    params.add_bool(deleted);
    // The reverse of the owner above: a generated row has a version and no owner, any other row
    // has NULL as its version.
    if (generated)
        params.add_int8(BLOCK_GENERATOR_VERSION);
    else
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    db_assert_params_valid("upsert.blocks", params.count, params.values, params.lengths, params.formats);
    f64 start = db_log_begin("upsert", "blocks", UPSERT_BLOCK_SQL,
                             format("id=% type=% pos=% generated=% deleted=%", block.id, type_name, block.pos,
                                    generated, deleted));

    DbRowWrite written = db_write_row(state, UPSERT_BLOCK_SQL, params, "upsert", "blocks", u64(block.id), 1, start);
    // A statement that failed at once is told with what it carried.
    if (!written.ok && !state.pipeline_active)
        log_error(TOPIC_DATABASE,
                  "upsert.blocks context id=% type=% owner=% pos=% generated=% deleted=% needed_materials_len=% "
                  "needed_materials_hex=% data_len=% data_hex=%",
                  block.id, type_name, block.owner_id, block.pos, generated, deleted, s64(needed_materials.size()),
                  db_hex_preview(needed_materials, CONTEXT_PREVIEW_BYTES), s64(data.size()),
                  db_hex_preview(data, CONTEXT_PREVIEW_BYTES));
    return written;
}

DbRowWrite db_upsert_block(DbState& state, Block& block) { return db_upsert_block_row(state, block, false, false); }

DbRowWrite db_upsert_generated_block_override(DbState& state, Block& block) {
    std::string_view type_name = db_block_type_name(block.block_type);
    // An override is matched by id when the chunk is generated again, and only a generated id
    // comes out the same each time. Under an ordinary id the row would find no block to patch.
    if (!is_generated_block_id(block.id)) {
        log_verbose(TOPIC_DATABASE, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%", block.id,
                    type_name, block.pos);
        return {true, false, {}};
    }
    DbRowWrite written = db_upsert_block_row(state, block, true, false);
    // A deferred write is ok as well, so this line can appear before any statement has been sent.
    if (written.ok)
        log_verbose(TOPIC_DATABASE, "upsert.blocks.generated override id=% type=% pos=% health=% state=%", block.id,
                    type_name, block.pos, block.health, block.state);
    return written;
}

DbRowWrite db_tombstone_generated_block(DbState& state, Block& block) {
    std::string_view type_name = db_block_type_name(block.block_type);
    if (!is_generated_block_id(block.id)) {
        log_verbose(TOPIC_DATABASE, "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%",
                    block.id, type_name, block.pos);
        // Ok and not deferred, so submitted() counts the skip as done and the removal does not
        // enter the retry list.
        return {true, false, {}};
    }
    // The row is kept and flagged, not deleted: without it, the next generation of the chunk would
    // bring the block back.
    DbRowWrite written = db_upsert_block_row(state, block, true, true);
    if (written.ok)
        log_verbose(TOPIC_DATABASE, "upsert.blocks.generated tombstone id=% type=% pos=%", block.id, type_name,
                    block.pos);
    return written;
}

DbRowWrite db_delete_block(DbState& state, block_id id) {
    if (!state.connection) return {false, false, "delete.blocks: no database connection"};
    if (db_writes_deferred(state)) {
        // The frame flush finds the block by its DESTROYED bit and deletes the row then.
        Block* block = get_block_raw(id);
        // The lookup finds the live block by id, not the copy made for a removal. On the removal
        // path both outcomes of this branch, not ok here or deferred below, count as not
        // submitted, so the id is retried until the DELETE itself can be sent.
        if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) return {false, false, {}};
        (void)set_block_destroyed(*block);
        return {true, true, {}};
    }

    DbParams params;
    params.add_u64(id);
    f64 start = db_log_begin("delete", "blocks", DELETE_BLOCK_SQL, format("id=%", id));
    return db_write_row(state, DELETE_BLOCK_SQL, params, "delete", "blocks", u64(id), -1, start);
}

// ---------------------------------------------------------------------------------------------
// Leaving memory

namespace {

// Entries own copies, so they stay valid after the block has left its chunk. New ones are
// appended, which keeps the oldest first.
std::vector<PendingBlockRowRemoval> pending;

bool submit(BlockRowAction action, Block& block) {
    switch (action) {
        case BlockRowAction::DELETE_ROW:
            return db_submit_block_row_delete(block.id);
        case BlockRowAction::TOMBSTONE:
            return db_submit_generated_block_tombstone(block);
        case BlockRowAction::MARK_DELETED:
            return db_submit_block_row_mark_deleted(block);
        case BlockRowAction::NONE:
            break;
    }
    // NONE needs no statement and counts as done; false would put it on the retry list.
    return true;
}

// The whole kind record: the row writers read the kind's own members.
std::shared_ptr<Block> copy_block_record(const Block& block) {
    // Copying through the real kind K keeps the members that the data column is made from; a plain
    // Block copy would slice them off. That plain copy is only the fallback for a block
    // visit_block finds no kind for.
    std::shared_ptr<Block> copy;
    if (!visit_block(block, [&]<class K>(const K& record) { copy = std::make_shared<K>(record); }))
        copy = std::make_shared<Block>(block);
    return copy;
}

void submit_removal(const Block& block) {
    BlockRowAction action = block_row_action(block);
    if (action == BlockRowAction::NONE) return;
    // The writers work on a copy: the stored block leaves memory right after this call.
    std::shared_ptr<Block> copy = copy_block_record(block);
    // For a tombstone or a mark-deleted write, a deferred writer flags only this copy, which the
    // frame flush cannot see. The false that results is what sends the copy to the retry list.
    if (submit(action, *copy)) return;
    log_warning(TOPIC_DATABASE, "block.row removal deferred id=% type=% owner=% pos=% action=%", block.id,
                block.block_type, block.owner_id, block.pos, enum_member_name(action));
    pending.push_back({action, std::move(copy)});
}

bool submitted(const DbRowWrite& written) { return written.ok && !written.deferred; }

}  // namespace

BlockRowAction block_row_action(const Block& block) {
    // The owner is tested first, so an owned block never gets a tombstone, even under a generated
    // id. Owner 7 gives DELETE_ROW, or MARK_DELETED for an exchange; owner 0 gives TOMBSTONE with
    // a generated id and NONE with an ordinary one.
    if (block.owner_id != 0)
        return block.block_type == type_of<Exchange>() ? BlockRowAction::MARK_DELETED : BlockRowAction::DELETE_ROW;
    if (is_generated_block_id(block.id)) return BlockRowAction::TOMBSTONE;
    return BlockRowAction::NONE;
}

void fill_block_rows_outbox(WorldOutbox& outbox) { outbox.submit_block_row_removal = submit_removal; }

// This refers to the live list, so a retry or a clear changes what the caller sees and invalidates
// its iterators.
const std::vector<PendingBlockRowRemoval>& pending_block_row_removals() { return pending; }

size_t retry_block_row_removals() {
    std::vector<PendingBlockRowRemoval> still;
    // Failures go to a second list, so the one being walked does not change and order is kept: if
    // only B of A, B, C fails, B remains and 1 is returned. The pushed entry shares its block and
    // does not copy it again.
    for (PendingBlockRowRemoval& entry : pending)
        if (!submit(entry.action, *entry.block)) still.push_back(entry);
    pending.swap(still);
    return pending.size();
}

void clear_block_row_removals() { pending.clear(); }

bool db_submit_block_row_delete(block_id id) {
    // This test must come before the call: without a connection db_delete_block reports a failure,
    // and the removal would then be retried every frame with nothing to send it to.
    if (!main_db.connection) return true;
    return submitted(db_delete_block(main_db, id));
}

bool db_submit_generated_block_tombstone(Block& block) {
    if (!main_db.connection) return true;
    return submitted(db_tombstone_generated_block(main_db, block));
}

bool db_submit_block_row_mark_deleted(Block& block) {
    if (!main_db.connection) return true;
    // With generated false the row keeps its owner. As this is the same upsert, an exchange that
    // had no row yet gets one, already flagged as deleted.
    return submitted(db_upsert_block_row(main_db, block, false, true));
}

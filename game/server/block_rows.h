// The rows of the blocks table, and the database side of a block leaving its chunk.
//
// An owned block (a player's building site, wall, workshop, exchange) is stored whole: its row
// is written whenever it changes and deleted when the block is destroyed. A world-owned block
// with a generated id is made again from the world seed whenever its chunk is generated, so it
// has a row only where it differs from what generation makes: an override row (generated)
// once it has changed, a tombstone row (generated, deleted) once it is gone. A world-owned
// block with an ordinary id is never written.
//
// When a block is removed from memory its row must go too, or the block comes back at the next
// start. A row change that cannot be submitted now (no pipeline slot, a failed statement, a
// write only deferred to a frame flush that will no longer find the block) keeps a copy of the
// block in a retry list, so that the change is submitted later instead of being lost.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "game/block/block.h"
#include "game/outbox.h"

struct Chunk;
struct DbState;

// ---------------------------------------------------------------------------------------------
// Row writers
//
// Every writer reports ok when the row was written, queued into the frame batch (its outcome
// arrives with the batch), only flagged for a later frame flush (`deferred`: the connection is
// pipelined and no frame flush is writing), or skipped by rule. Main thread only.

// The block's row with every column replaced. Deferred, it only marks the block persist-dirty
// (and sets its DESTROYED bit when `deleted` is asked for). A class without a stored type id is
// refused before anything is sent. A generated row has no owner and generator version 1.
DbRowWrite db_upsert_block_row(DbState& state, Block& block, bool generated, bool deleted);
// The row writer with generated and deleted false. Pass the block as stored in its chunk, so
// that a deferred write's flag reaches the frame flush.
DbRowWrite db_upsert_block(DbState& state, Block& block);
// The override row of a changed generated block; ok without a write for an ordinary id.
DbRowWrite db_upsert_generated_block_override(DbState& state, Block& block);
// The tombstone row of a destroyed generated block (its fields as they are now, deleted set; it
// replaces an override row); ok without a write for an ordinary id.
DbRowWrite db_tombstone_generated_block(DbState& state, Block& block);
// The row delete. Deferred, it sets the DESTROYED bit of the live block with the id, which the
// frame flush then removes with its row; not ok, silently, when no block has the id or the bit
// is already set.
DbRowWrite db_delete_block(DbState& state, block_id id);

// ---------------------------------------------------------------------------------------------
// Leaving memory

// DELETE_ROW for an owned block, TOMBSTONE for a world-owned block with a generated id, and
// MARK_DELETED for an owned exchange: order and fill rows reference an exchange's row, so
// deleting it would fail its batch; the row is written with deleted set instead, which keeps it
// out of the chunk's player blocks.
#define BLOCK_ROW_ACTION_LIST(X) X(NONE, 0) X(DELETE_ROW, 1) X(TOMBSTONE, 2) X(MARK_DELETED, 3)
BRIM_ENUM(BlockRowAction, u8, false, BLOCK_ROW_ACTION_LIST)

// What leaving memory means for the block's row; NONE: there is no row to change.
BlockRowAction block_row_action(const Block& block);

// The world hands the row change of a block that is leaving its chunk to persistence through
// its outbox (submit_block_row_removal); when it cannot be submitted, the block goes to the
// retry list. This sets the outbox's procedure to this module's.
void fill_block_rows_outbox(WorldOutbox& outbox);

struct PendingBlockRowRemoval {
    BlockRowAction action = BlockRowAction::NONE;
    // A copy of the whole kind record as it was when it left its chunk: the row's data text is
    // made from the kind's own members.
    std::shared_ptr<Block> block;
};

// The row changes still to be submitted, oldest first.
const std::vector<PendingBlockRowRemoval>& pending_block_row_removals();
// Submits every pending row change once more, keeping those that fail again; the number still
// pending. The frame flush calls it once per frame.
size_t retry_block_row_removals();
// Empties the retry list (the debug world reset drops the world it belongs to).
void clear_block_row_removals();

// The row changes on the main thread's connection: true when the statement was queued or ran
// successfully, false when it was not, and false when the write was only deferred (the block is
// leaving memory, so no frame flush will find it). Without a database there is no row to change
// (true).
bool db_submit_block_row_delete(block_id id);
bool db_submit_generated_block_tombstone(Block& block);
bool db_submit_block_row_mark_deleted(Block& block);

// ---------------------------------------------------------------------------------------------
// Hydration of a generated chunk (main thread, while the chunk-group threads wait)
//
// Both passes take ownership of the result a generation worker prefetched for the chunk
// (released on every path). Without one they read nothing, unless `allow_query` is set: the
// caller then holds the "chunk hydration" barrier (or no pipeline is active) and the pass sends
// its statement now. The chunk's generated blocks must have their ids and be registered first;
// the overrides run before the player blocks, so that a tombstoned tile is free for them.

// Applies the stored overrides of generated blocks to the freshly generated ones with the same
// kind and id, and removes the blocks whose rows are tombstones (their stored row stays as it
// is: it already is the tombstone).
void db_apply_generated_block_overrides_for_chunk(DbState& state, chunk_key key, PGresult* prefetched,
                                                  bool allow_query);
// Adds the chunk's stored player-built blocks; a row on an occupied tile is skipped.
void db_read_blocks_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query);

using NeededMaterials = std::array<NeededMaterial, NEEDED_MATERIAL_ROWS>;

// One block of the kind from a stored row: the kind's compiled defaults, then the data text when
// it reads, then the row's base fields; registered in the block location table and remembered
// by the block id counter. Nothing for no chunk, an occupied tile or a class that is no kind.
void db_inject_block(Chunk* chunk, Type block_type, block_id id, player_id owner, world_tile tile, s32 health,
                     BLOCK_STATE state, f32 build_progress, const NeededMaterials& needed_materials,
                     std::string_view data);
// Writes a stored row over the chunk's block of that kind and id (destroyed ones included); the
// base flags and the kind's runtime members stay. False when no such block is there.
bool db_apply_block_to_existing(Chunk* chunk, Type block_type, block_id id, player_id owner, world_tile tile,
                                s32 health, BLOCK_STATE state, f32 build_progress,
                                const NeededMaterials& needed_materials, std::string_view data);

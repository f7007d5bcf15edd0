// The database side of a block leaving its chunk.
//
// When a block is removed from memory its row must go too, or the block comes back at the next
// start: an owned block's row is deleted, and a world-owned block with a generated id (which
// world generation makes again) gets a tombstone row that keeps it away. A row change that
// cannot be submitted now (no pipeline slot, a failed statement, a write only deferred to a
// frame flush that will no longer find the block) keeps the block's data in a retry list, so
// that the change is submitted later instead of being lost.
#pragma once

#include <vector>

#include "game/block/block.h"

#define BLOCK_ROW_ACTION_LIST(X) X(NONE, 0) X(DELETE_ROW, 1) X(TOMBSTONE, 2)
BRIM_ENUM(BlockRowAction, u8, false, BLOCK_ROW_ACTION_LIST)

// What leaving memory means for the block's row: an owned block's row is deleted; a
// world-owned block with a generated id is tombstoned; any other block has no row to change.
BlockRowAction block_row_action(const Block& block);

// The world hands the row change of a block that is leaving its chunk to persistence through
// its outbox (submit_block_row_removal); when it cannot be submitted, the block goes to the
// retry list. This sets the outbox's procedure to this module's.
struct WorldOutbox;
void fill_block_rows_outbox(WorldOutbox& outbox);

struct PendingBlockRowRemoval {
    BlockRowAction action = BlockRowAction::NONE;
    Block block;  // the base record as it was when it left its chunk
};

// The row changes still to be submitted, oldest first.
const std::vector<PendingBlockRowRemoval>& pending_block_row_removals();
// Submits every pending row change once more, keeping those that fail again; the number still
// pending. The frame flush calls it once per frame.
size_t retry_block_row_removals();
// Empties the retry list (the debug world reset drops the world it belongs to).
void clear_block_row_removals();

// The persistence layer's two row changes, on the main thread's connection: true when the
// statement was submitted (or ran) successfully, false when it was not.
bool db_submit_block_row_delete(block_id id);
bool db_submit_generated_block_tombstone(const Block& block);

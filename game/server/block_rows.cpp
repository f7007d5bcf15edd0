#include "game/server/block_rows.h"

#include "definitions.h"
#include "game/object.h"
#include "game/outbox.h"

namespace {

std::vector<PendingBlockRowRemoval> pending;

bool submit(BlockRowAction action, const Block& block) {
    switch (action) {
        case BlockRowAction::DELETE_ROW:
            return db_submit_block_row_delete(block.id);
        case BlockRowAction::TOMBSTONE:
            return db_submit_generated_block_tombstone(block);
        case BlockRowAction::NONE:
            break;
    }
    return true;
}

void submit_removal(const Block& block) {
    BlockRowAction action = block_row_action(block);
    if (action == BlockRowAction::NONE || submit(action, block)) return;
    log_warning(TOPIC_DATABASE, "block.row removal deferred id=% type=% owner=% pos=% action=%", block.id,
                block.block_type, block.owner_id, block.pos, enum_member_name(action));
    pending.push_back({action, block});
}

}  // namespace

BlockRowAction block_row_action(const Block& block) {
    if (block.owner_id != 0) return BlockRowAction::DELETE_ROW;
    if ((u64(block.id) & GENERATED_ID_BIT) != 0) return BlockRowAction::TOMBSTONE;
    return BlockRowAction::NONE;
}

void fill_block_rows_outbox(WorldOutbox& outbox) { outbox.submit_block_row_removal = submit_removal; }

const std::vector<PendingBlockRowRemoval>& pending_block_row_removals() { return pending; }

size_t retry_block_row_removals() {
    std::vector<PendingBlockRowRemoval> still;
    for (const PendingBlockRowRemoval& entry : pending)
        if (!submit(entry.action, entry.block)) still.push_back(entry);
    pending.swap(still);
    return pending.size();
}

void clear_block_row_removals() { pending.clear(); }

// Until the persistence layer is linked in there is no row to change: nothing is submitted and
// nothing is left behind.
bool db_submit_block_row_delete(block_id) { return true; }
bool db_submit_generated_block_tombstone(const Block&) { return true; }

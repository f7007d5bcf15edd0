#include "game/block/bush.h"

#include "game/outbox.h"
#include "game/shared_members.h"

// A unit of another group may pick the bush while this group steps it: its state and flag go
// through the shared accessors.
void update_block(Bush& bush, f32 dt) {
    f32 start = 0;
    switch (shared_load(bush.bushstate)) {
        case BUSH_STATE::IDLE:
            // Picked: the regrowth starts from nothing, whatever progress the bush still shows.
            shared_store(bush.bushstate, BUSH_STATE::GROWING);
            shared_store(bush.dirty, true);
            // The checkpoint pass passes over chunks without a growing bush.
            notice_block_change(bush, NOTICE_CHECKPOINT);
            start = 0;
            break;
        case BUSH_STATE::GROWING:
            start = bush.growthprogress;
            break;
        default:
            return;
    }
    bush.growthprogress = start + dt * BLOCK_GROWTH_RATE;
    if (bush.growthprogress >= 1.0f) {
        shared_store(bush.bushstate, BUSH_STATE::GROWN);
        bush.growthprogress = 1.0f;
        // A generated bush comes back from world generation as GROWING; only its override row
        // keeps it ripe. A bush with an ordinary id has its own row, written with the others.
        if ((u64(bush.id) & GENERATED_ID_BIT) != 0) block_mark_persist_dirty(&bush);
    }
    shared_store(bush.dirty, true);
}

BlockSpawnResult spawn_bush(player_id owner, world_tile tile) { return spawn_block<Bush>(owner, tile); }

#include "game/block/wheat.h"

#include "definitions.h"
#include "game/outbox.h"
#include "game/shared_members.h"

// A unit of another group may sow or reap the field while this group steps it: its state and
// flag go through the shared accessors.
void update_block(Wheat& wheat, f32 dt) {
    if (shared_load(wheat.wheatstate) != WHEAT_STATE::GROWING) return;
    shared_store(wheat.dirty, true);
    wheat.growthprogress = wheat.growthprogress + dt * BLOCK_GROWTH_RATE;
    if (wheat.growthprogress < 1.0f) return;
    shared_store(wheat.wheatstate, WHEAT_STATE::GROWN);
    wheat.growthprogress = 1.0f;
    // A ripe field is written at once rather than at the next periodic sweep, so a restart does
    // not take the harvest back; with the pipelined connection this only queues the field.
    if (persist_block_if_needed(wheat, true))
        log_info(TOPIC_DATABASE, "wheat.growth_checkpoint block=% pos=% state=% progress=%", wheat.id, wheat.pos,
                 enum_member_name(wheat.wheatstate), wheat.growthprogress);
}

BlockSpawnResult spawn_wheat(player_id owner, world_tile tile) { return spawn_block<Wheat>(owner, tile); }

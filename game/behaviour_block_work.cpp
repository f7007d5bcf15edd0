// The leaves that work a block once the walk has brought the unit to it: building, sowing,
// reaping, gathering, wood cutting and mining.
//
// The block may stand in a chunk of another group, whose own rules step it at the same time (a
// wheat field grows, a felled tree drops its logs), so the members both sides write go through
// the shared-member accessors. The unit's step holds the task guard, so no other leaf works the
// same block meanwhile.
#include <mutex>
#include <type_traits>

#include "definitions.h"
#include "game/behaviour_leaves.h"
#include "game/block/block_lookup.h"
#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/generated_ids.h"
#include "game/item/item_spawn.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/shared_members.h"
#include "game/task/task.h"

namespace {

// The task as its kind, or null for no task or one of another kind.
template <class K>
K* task_of_kind(Task* task) {
    return task && task->task_type == type_of<K>() ? static_cast<K*>(task) : nullptr;
}

bool has_state(const Block& block, BLOCK_STATE bit) { return has_flag(shared_load(block.state), bit); }

void clear_state(Block& block, BLOCK_STATE bit) {
    (void)shared_update(block.state, [bit](BLOCK_STATE seen) { return BLOCK_STATE(u8(seen) & ~u8(bit)); });
}

// Adds to the block's progress; the progress after the addition.
f32 add_progress(Block& block, f32 amount) {
    return shared_update(block.build_progress, [amount](f32 seen) { return seen + amount; }) + amount;
}

// One hit of wood cutting or mining: the tool's multiplier times the unit's cut speed, at least 1
// health. A generated block has no row of its own yet, so each hit also asks for its override row.
BehaviourReturnType strike(Brimlet& unit, Block& block, const Task& task) {
    f32 multiplier = equipped_tool_work_rate_multiplier(&unit, task.tool.action, task.tool.minimum_power);
    s32 damage = s32(multiplier * f32(unit.cut_speed));
    if (damage < 1) damage = 1;
    s32 health = shared_update(block.health, [damage](s32 seen) { return seen - damage; }) - damage;
    shared_store(block.dirty, true);
    if (is_generated_block_id(block.id)) block_mark_persist_dirty(&block);
    if (health > 0) return BehaviourReturnType::RUNNING;
    shared_store(block.health, 0);
    return BehaviourReturnType::SUCCESS;
}

// The context of a missing tree: every task of the unit's owner, kind by kind in storage order.
void log_owner_tasks(const Brimlet& unit) {
    std::lock_guard guard(task_system_mutex);
    Player* player = get_player(unit.owner_id);
    if (!player || !player->task_manager || !player->task_manager->tasks) return;
    TaskStorage& storage = *player->task_manager->tasks;
    TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(storage).for_each([](const K& record) {
            log_verbose(TOPIC_TASKS, "woodcut failed context task id=% type=% state=% owner=% location=%", record.id,
                        record.task_type, record.state, record.owner_id, record.location);
        });
    });
}

}  // namespace

BehaviourReturnType update_build_node(Brimlet& unit, BehaviourNode&, Task* task, f32 dt) {
    BuildTask* build = task_of_kind<BuildTask>(task);
    if (!build) return BehaviourReturnType::FAILURE;
    Block* block = get_block_from_chunk(build->location, build->blockid);
    if (!block) return BehaviourReturnType::FAILURE;

    f32 progress = add_progress(*block, dt * (f32(unit.build_speed) * 0.1f));
    if (progress >= 1.0f) {
        shared_store(block->build_progress, 1.0f);
        clear_state(*block, BLOCK_STATE::BUILDING);
        if (block->block_type == type_of<Workshop>()) static_cast<Workshop*>(block)->workshopstate = WORKSHOP_STATE::IDLE;
        shared_store(block->dirty, true);
        return BehaviourReturnType::SUCCESS;
    }
    shared_store(block->dirty, true);
    return BehaviourReturnType::RUNNING;
}

BehaviourReturnType update_sow_node(Brimlet&, BehaviourNode&, Task* task, f32 dt) {
    SowTask* sow = task_of_kind<SowTask>(task);
    if (!sow) return BehaviourReturnType::FAILURE;
    Wheat* wheat = get_wheat_from_chunk(sow->location, sow->wheatid);
    if (!wheat) return BehaviourReturnType::FAILURE;
    // Without BUILDING the field has been sown already.
    if (!has_state(*wheat, BLOCK_STATE::BUILDING)) return BehaviourReturnType::FAILURE;

    shared_store(wheat->dirty, true);
    if (add_progress(*wheat, dt * 0.5f) < 1.0f) return BehaviourReturnType::RUNNING;
    shared_store(wheat->build_progress, 1.0f);
    clear_state(*wheat, BLOCK_STATE::BUILDING);
    shared_store(wheat->wheatstate, WHEAT_STATE::GROWING);
    return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_reap_node(Brimlet&, BehaviourNode&, Task* task, f32) {
    ReapTask* reap = task_of_kind<ReapTask>(task);
    if (!reap) return BehaviourReturnType::FAILURE;
    Wheat* wheat = get_wheat_from_chunk(reap->location, reap->wheatid);
    if (!wheat) return BehaviourReturnType::FAILURE;
    if (has_state(*wheat, BLOCK_STATE::BUILDING) || shared_load(wheat->wheatstate) != WHEAT_STATE::GROWN)
        return BehaviourReturnType::FAILURE;

    // A reaped field is gone; its row goes with the next frame flush.
    (void)set_block_destroyed(*wheat);
    bool was_persist_dirty = std::atomic_ref<bool>(wheat->persist_dirty).load(std::memory_order_relaxed);
    block_mark_persist_dirty(wheat);

    ItemSpawnResult spawned = spawn_itemwheat(reap->location, 16, reap->owner_id);
    if (!spawned.ok) {
        if (!was_persist_dirty) dirty_flag_clear(wheat->persist_dirty);
        (void)clear_block_destroyed(*wheat);
        return BehaviourReturnType::FAILURE;
    }
    (void)send_replication_init_item_by_id(spawned.id, nullptr);
    return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_gather_node(Brimlet&, BehaviourNode&, Task* task, f32) {
    GatherTask* gather = task_of_kind<GatherTask>(task);
    if (!gather) return BehaviourReturnType::FAILURE;
    Bush* bush = get_bush_from_chunk(gather->location, gather->bushid);
    if (!bush) return BehaviourReturnType::FAILURE;
    if (shared_load(bush->bushstate) != BUSH_STATE::GROWN) return BehaviourReturnType::FAILURE;

    shared_store(bush->bushstate, BUSH_STATE::IDLE);
    // The berries land on the tile diagonally next to the bush.
    ItemSpawnResult spawned = spawn_berry(world_tile(bush->pos.x + 1, bush->pos.y + 1), 16, gather->owner_id);
    if (!spawned.ok) {
        shared_store(bush->bushstate, BUSH_STATE::GROWN);
        return BehaviourReturnType::FAILURE;
    }
    (void)send_replication_init_item_by_id(spawned.id, nullptr);
    shared_store(bush->dirty, true);
    if (is_generated_block_id(bush->id)) block_mark_persist_dirty(bush);
    return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_wood_cut_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    WoodCutTask* cut = task_of_kind<WoodCutTask>(task);
    if (!cut) return BehaviourReturnType::FAILURE;
    Tree* tree = get_tree_from_chunk(cut->location, cut->treeid);
    if (!tree) {
        log_warning(TOPIC_TASKS, "woodcut failed: missing tree task=% tree=% location=% brimlet=%", cut->id,
                    cut->treeid, cut->location, unit.id);
        log_owner_tasks(unit);
        return BehaviourReturnType::FAILURE;
    }
    return strike(unit, *tree, *cut);
}

BehaviourReturnType update_mine_ore_node(Brimlet& unit, BehaviourNode&, Task* task, f32) {
    MineOreTask* mine = task_of_kind<MineOreTask>(task);
    if (!mine) return BehaviourReturnType::FAILURE;
    IronOre* ore = get_ironore_from_chunk(mine->location, mine->oreid);
    if (!ore) {
        log_warning(TOPIC_TASKS, "mine failed: missing ore task=% ore=% location=% brimlet=%", mine->id, mine->oreid,
                    mine->location, unit.id);
        return BehaviourReturnType::FAILURE;
    }
    return strike(unit, *ore, *mine);
}

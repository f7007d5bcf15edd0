// The behaviour world with what the tool and haul leaves work on: a unit, stacks lying on a tile
// or carried, building sites, a workshop, stockpiles, the haul tasks given to the unit, and one
// leaf ticked once.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/wall.h"
#include "game/block/workshop.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/stockpile.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {

// The helpers are public so that tables of cases outside the fixture can use them.
class HaulWorld : public BehaviourWorld {
public:
    static constexpr world_tile UNIT_TILE{5, 5};

    void SetUp() override {
        BehaviourWorld::SetUp();
        set_item_pool_whole_validation(true);
        unit = place_unit(10, UNIT_TILE);
    }
    using BehaviourWorld::assign;
    using BehaviourWorld::queue_root;

    // A stack of player 1 lying on the tile, claimed by a task as the stack searches claim.
    item_id world_stack(Type kind, s64 count, world_tile tile = UNIT_TILE, player_id owner = 1) {
        ItemStack record = create_item_stack(kind, count, 0, owner);
        record.state = ITEM_STATE::RESERVED;
        ItemSpawnResult attached = attach_item_to_group(get_chunk_group(tile), record, tile, false);
        EXPECT_TRUE(attached.ok);
        return attached.id;
    }
    // A claimed stack the unit carries, as a pickup leaves it.
    item_id carried_stack(Type kind, s64 count, Brimlet* carrier = nullptr) {
        Brimlet* by = carrier ? carrier : unit;
        item_id id = world_stack(kind, count, world_to_tile(by->p, 0));
        EXPECT_TRUE(move_item_between_owners(id, make_entity_owner(u64(by->id)), item_move_keep_tile()));
        return id;
    }

    static ItemOwner owner_of(item_id id) {
        ItemOwnerLookup found = get_item_owner(id);
        EXPECT_TRUE(found.found);
        return found.owner;
    }
    static world_tile pos_of(item_id id) { return get_item_pos_raw(id).pos; }
    static ItemStack stack_copy(item_id id) {
        std::lock_guard lock(item_pools_mutex);
        const ItemStack* stack = get_item_raw(id);
        EXPECT_NE(stack, nullptr);
        return stack ? *stack : ItemStack{};
    }

    // A building site of player 1 on the tile needing the rows given, from row 0 on.
    Wall* site(block_id id, world_tile tile, std::vector<NeededMaterial> rows) {
        Wall record;
        init_block(record, id, 1, tile);
        for (size_t i = 0; i < rows.size(); ++i) record.needed_materials[i] = rows[i];
        return stored(block_storage_add(get_chunk(tile)->blocks, record));
    }
    Workshop* workshop(block_id id, world_tile tile) {
        Workshop record;
        init_block(record, id, 1, tile);
        record.state = BLOCK_STATE::NONE;
        record.type = WORKSHOP_TYPE::WOODWORK;
        record.workshopstate = WORKSHOP_STATE::IDLE;
        return stored(block_storage_add(get_chunk(tile)->blocks, record));
    }
    // The block entered in the block location table, as placing a block enters it.
    template <class K>
    static K* stored(K* block) {
        register_block_in_chunk(block->id, get_chunk(block->pos));
        return block;
    }
    static Stockpile& stockpile(world_tile start, world_tile end) {
        Stockpile record = init_stockpile(1, start, end);
        stockpile_id id = record.id;
        return stockpiles_by_id[id] = std::move(record);
    }

    // The haul tasks as their creators make them, given to the unit.
    StockpileHaulTask* stockpile_haul(item_id stack, stockpile_id into, world_tile location) {
        StockpileHaulTask record;
        record.itemid = stack;
        record.stockpileid = into;
        StockpileHaulTask* task = queue_root(location, record);
        assign(task, unit);
        return task;
    }
    BuildsiteHaulTask* buildsite_haul(item_id stack, block_id site_id, world_tile location) {
        BuildTask* root = queue_root<BuildTask>(location);
        BuildsiteHaulTask record;
        init_task(record, 1, root->id);
        record.location = location;
        record.itemid = stack;
        record.blockid = site_id;
        BuildsiteHaulTask* task = task_add_child(*manager, root->id, record);
        assign(task, unit);
        return task;
    }
    CraftHaulTask* craft_haul(item_id stack, block_id workshop_id, world_tile location, Type kind, s32 amount) {
        CraftTask* root = queue_root<CraftTask>(location);
        CraftHaulTask record;
        init_task(record, 1, root->id);
        record.location = location;
        record.itemid = stack;
        record.workshopid = workshop_id;
        record.item_type = kind;
        record.itemamount = amount;
        CraftHaulTask* task = task_add_child(*manager, root->id, record);
        assign(task, unit);
        return task;
    }

    // One tick of a lone leaf of the kind for the unit.
    BehaviourReturnType tick(NodeKind kind) {
        BehaviourNode* node = new_behaviour_node(kind);
        BehaviourReturnType result = update_node(*unit, *node, STEP);
        destroy_behaviour(node);
        return result;
    }

    Brimlet* unit = nullptr;
};

}  // namespace behaviour_tests

/*
 * Checks the read-only questions that tasks ask about a unit: where its record is, whether its
 * equipped tool suits an action, and whether it carries cargo. Units are put straight into the
 * storage of two active groups and registered by id, and stacks are attached to owners, so a test
 * can build states such as destroyed or misplaced records. A tool is known to its unit just by an
 * id, which is why the queries must look at the stack and its owner again on each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "tests/game/tasks/task_world.h"

namespace task_tests {
namespace {

// Two groups with a chunk each; units of players 1 and 2 in the first.
class BrimletQuery : public TaskWorld {
protected:
    // The base world has to exist before groups are activated in it. Group 2 is activated second,
    // so it is entry 1 in the list of active groups, which a test below relies on.
    void SetUp() override {
        TaskWorld::SetUp();
        home = &test_support::activate_group(1);
        other = &test_support::activate_group(2);
        test_support::add_test_chunk({0, 0}, home);
        test_support::add_test_chunk({1, 0}, other);
        worker = place(*home, 10, 1);
        neighbour = place(*home, 11, 2);
    }

    // Stores the record and maps its id to the group; a lookup needs both. The tests keep the
    // returned pointers while adding more units, so they depend on stored records not moving.
    Brimlet* place(ChunkGroup& group, u64 id, player_id owner, bool destroyed = false) {
        Brimlet record;
        record.id = id;
        record.owner_id = owner;
        record.p = world_pos(48, 48);
        record.lifecycle_state = destroyed ? ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        Brimlet* stored = entity_storage_add(group.entities, record);
        register_entity_in_group(id, &group);
        return stored;
    }
    // A stack of the kind given to the owner; its id.
    static item_id put(ItemOwner owner, Type kind, s64 count = 1) {
        ItemSpawnResult result = attach_item_to_owner(owner, create_item_stack(kind, count, 0, 1), {1, 1}, false);
        EXPECT_TRUE(result.ok);
        return result.id;
    }
    item_id carried(Type kind, s64 count = 1) { return put(make_entity_owner(u64(worker->id)), kind, count); }
    // Sets just the flag. The stack stays attached to its owner, so queries must test the state
    // and not merely whether the stack is there.
    static void destroy(item_id id) { get_item_raw(id)->state |= ITEM_STATE::DESTROYED; }

    ChunkGroup* home = nullptr;
    ChunkGroup* other = nullptr;
    Brimlet* worker = nullptr;     // player 1's
    Brimlet* neighbour = nullptr;  // player 2's
};

TEST_F(BrimletQuery, UnitsAreFoundInTheirRegisteredGroupAndDestroyedOnesOnlyRaw) {
    Brimlet* gone = place(*home, 12, 1, true);
    // A destroyed record still waiting for the flush beside the live unit it became.
    Brimlet* stale = place(*other, 13, 1, true);
    Brimlet* moved = place(*other, 13, 1);
    // The id leads to a group that holds no such record, so both lookups give null.
    register_entity_in_group(14, other);  // registered, never stored

    struct Case {
        u64 id;
        Brimlet* raw;
        Brimlet* live;
    };
    // For id 13 the two lookups differ although both find something: the raw one stops at the
    // destroyed record stored first, the live one skips it and reaches the second.
    const Case cases[] = {
        {10, worker, worker}, {11, neighbour, neighbour}, {12, gone, nullptr},
        {13, stale, moved},   {14, nullptr, nullptr},     {99, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_brimlet_raw(c.id), c.raw) << c.id;
        EXPECT_EQ(get_brimlet(c.id), c.live) << c.id;
    }

    // A group that is no longer active is not searched.
    tilemap.active_groups.erase(tilemap.active_groups.begin() + 1);
    // Id 13 is still registered and its records still exist, but group 2 has left the active list,
    // and that alone makes both lookups fail.
    EXPECT_EQ(get_brimlet_raw(13), nullptr);
    EXPECT_EQ(get_brimlet(13), nullptr);
}

TEST_F(BrimletQuery, TheEquippedToolCountsOnlyWhileTheUnitCarriesAToolForTheAction) {
    const item_id axe = carried(type_of<Axe>());
    const item_id pickaxe = carried(type_of<Pickaxe>());
    const item_id weak = carried(type_of<Berry>());  // cuts wood at 0.5
    const item_id log = carried(type_of<Log>(), 4);
    const item_id broken = carried(type_of<Axe>());
    destroy(broken);
    const item_id on_ground = put(make_chunk_group_owner(u64(home->id)), type_of<Axe>());
    const item_id elsewhere = put(make_entity_owner(u64(neighbour->id)), type_of<Axe>());

    struct Case {
        const char* what;
        item_id equipped;
        TOOL_ACTION action;
        s32 power;
        bool found;
        // 1.0 means the normal work rate, which is also the answer when no tool counts.
        f32 multiplier;
    };
    // A tool must pass several tests: live, carried by this unit, made for the action and strong
    // enough. The axe passes at power 1 and doubles the rate, but fails at power 2 and falls back
    // to 1.0. The berry does count as a tool, yet its 0.5 is raised to 1.0, so a poor tool never
    // slows work.
    const Case cases[] = {
        {"nothing equipped", 0, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {"an axe, any action", axe, TOOL_ACTION::NONE, 0, true, 1.0f},
        {"an axe cuts wood", axe, TOOL_ACTION::WOODCUTTING, 1, true, 2.0f},
        {"an axe is too weak", axe, TOOL_ACTION::WOODCUTTING, 2, false, 1.0f},
        {"an axe does not mine", axe, TOOL_ACTION::MINING, 0, false, 1.0f},
        {"a pickaxe mines", pickaxe, TOOL_ACTION::MINING, 0, true, 2.0f},
        {"a slow tool is raised", weak, TOOL_ACTION::WOODCUTTING, 0, true, 1.0f},
        {"a log is no tool", log, TOOL_ACTION::NONE, 0, false, 1.0f},
        {"a destroyed axe", broken, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {"an axe on the ground", on_ground, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {"another unit's axe", elsewhere, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
        {"a missing stack", 9999, TOOL_ACTION::WOODCUTTING, 0, false, 1.0f},
    };
    for (const Case& c : cases) {
        // The id is written without any check, so a row can name a stack that lies on the ground,
        // belongs to another unit or does not exist.
        worker->equipped_tool_id = c.equipped;
        ItemStack* tool = equipped_tool(worker, c.action, c.power);
        EXPECT_EQ(tool != nullptr, c.found) << c.what;
        if (tool) {
            EXPECT_EQ(tool->id, c.equipped) << c.what;
        }
        // Exact comparison works here because 1.0 and 2.0 have exact floating-point forms.
        EXPECT_EQ(equipped_tool_work_rate_multiplier(worker, c.action, c.power), c.multiplier) << c.what;
    }
    EXPECT_EQ(equipped_tool(nullptr, TOOL_ACTION::NONE, 0), nullptr);
    EXPECT_EQ(equipped_tool_work_rate_multiplier(nullptr, TOOL_ACTION::WOODCUTTING, 0), 1.0f);
}

TEST_F(BrimletQuery, CargoIsAnyLiveCarriedStackButTheEquippedTool) {
    EXPECT_FALSE(brimlet_has_cargo(worker));  // nothing carried
    EXPECT_FALSE(brimlet_has_cargo(nullptr));

    worker->equipped_tool_id = carried(type_of<Axe>());
    EXPECT_FALSE(brimlet_has_cargo(worker));  // the tool alone

    const item_id log = carried(type_of<Log>(), 3);
    EXPECT_TRUE(brimlet_has_cargo(worker));
    destroy(log);
    EXPECT_FALSE(brimlet_has_cargo(worker));  // a used-up stack is no cargo

    // Only the equipped id changes; the axe stays with the unit. With the log destroyed, the axe
    // is the one live stack that can make this true.
    worker->equipped_tool_id = 0;
    EXPECT_TRUE(brimlet_has_cargo(worker));  // an unequipped axe is carried like anything else
}

}  // namespace
}  // namespace task_tests

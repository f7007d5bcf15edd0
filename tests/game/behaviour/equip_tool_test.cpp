// Equipping the claimed tool: it goes into the unit's slots as its equipped tool, the claim on
// the task ends, and a tool held before is put down; a tool the unit may not use is left alone.
#include "game/item/pickaxe.h"
#include "game/task/task_lifecycle.h"
#include "tests/game/behaviour/haul_world.h"

namespace behaviour_tests {
namespace {

class EquipTool : public HaulWorld {
protected:
    // A wood-cutting task that claimed the tool, given to the unit.
    WoodCutTask* cut_with(item_id tool, s32 minimum_power = 0) {
        WoodCutTask record;
        record.tool.minimum_power = minimum_power;
        WoodCutTask* task = queue_root({7, 7}, record);
        task->claimed_tool_id = tool;
        assign(task, unit);
        return task;
    }
};

TEST_F(EquipTool, TheClaimedToolIsTakenAndAToolHeldBeforeIsPutDown) {
    item_id old_tool = carried_stack(type_of<Pickaxe>(), 1);
    unit->equipped_tool_id = old_tool;
    unit->dirty = false;
    item_id axe = world_stack(type_of<Axe>(), 1, {6, 6});
    WoodCutTask* task = cut_with(axe);
    LogCapture log;

    EXPECT_EQ(tick(NodeKind::EquipToolNode), BehaviourReturnType::SUCCESS);
    EXPECT_EQ(owner_of(axe), make_entity_owner(10));
    EXPECT_EQ(pos_of(axe), UNIT_TILE);
    EXPECT_EQ(stack_copy(axe).state, ITEM_STATE::NONE);
    EXPECT_EQ(unit->equipped_tool_id, axe);
    EXPECT_EQ(task->claimed_tool_id, 0);
    EXPECT_TRUE(unit->dirty);
    EXPECT_EQ(owner_of(old_tool), make_chunk_group_owner(1));
    EXPECT_EQ(pos_of(old_tool), UNIT_TILE);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{});
}

TEST_F(EquipTool, AUnitHoldingTheClaimedToolKeepsIt) {
    item_id axe = carried_stack(type_of<Axe>(), 1);
    unit->equipped_tool_id = axe;
    WoodCutTask* task = cut_with(axe);

    EXPECT_EQ(tick(NodeKind::EquipToolNode), BehaviourReturnType::SUCCESS);
    EXPECT_EQ(owner_of(axe), make_entity_owner(10));
    EXPECT_EQ(unit->equipped_tool_id, axe);
    EXPECT_EQ(task->claimed_tool_id, 0);
    EXPECT_FALSE(has_flag(stack_copy(axe).state, ITEM_STATE::RESERVED));
}

TEST_F(EquipTool, AToolTheUnitMayNotUseIsLeftWhereItLies) {
    struct Case {
        const char* name;
        Type kind;
        player_id owner;
        s32 minimum_power;
        bool missing;
    };
    const Case cases[] = {
        {"missing tool", type_of<Axe>(), 1, 0, true},
        {"another player's tool", type_of<Axe>(), 2, 0, false},
        {"no wood-cutting capability", type_of<Pickaxe>(), 1, 0, false},
        {"too weak for the task", type_of<Axe>(), 1, 99, false},
    };
    item_id held = carried_stack(type_of<Pickaxe>(), 1);
    unit->equipped_tool_id = held;
    s64 row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const world_tile lies_at{6, 6 + row++};  // a tile each, so that no two tools merge
        item_id tool = c.missing ? item_id(999) : world_stack(c.kind, 1, lies_at, c.owner);
        WoodCutTask* task = cut_with(tool, c.minimum_power);
        LogCapture log;

        EXPECT_EQ(tick(NodeKind::EquipToolNode), BehaviourReturnType::FAILURE);
        EXPECT_EQ(log.texts(), std::vector<std::string>{});
        EXPECT_EQ(task->claimed_tool_id, tool);
        EXPECT_EQ(unit->equipped_tool_id, held);
        EXPECT_EQ(owner_of(held), make_entity_owner(10));  // the held tool was not put down
        if (!c.missing) {
            EXPECT_EQ(owner_of(tool), make_chunk_group_owner(1));
            EXPECT_TRUE(has_flag(stack_copy(tool).state, ITEM_STATE::RESERVED));
        }
        task_set_finished_state(*task, TASK_STATE::CANCELLED);
        unit->taskid = 0;
    }
}

}  // namespace
}  // namespace behaviour_tests

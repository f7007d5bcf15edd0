// Task seeking: which root of the owner's queue a free unit takes, what it claims for it, and
// where the roots it cannot serve go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame_clock.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/task/task_notify.h"
#include "game/task/task_seek.h"
#include "tests/game/tasks/task_world_units.h"

namespace task_tests {
namespace {

// Time as the seek sees it, in seconds. Starting from 100, a root deferred for ten seconds shows a
// retry time of 110.
f64 seek_now = 100.0;
// Reads the variable on each call, so a test can move time forward between two seeks.
f64 read_seek_now() { return seek_now; }

class TaskSeek : public TaskWorldWithUnits {
protected:
    // seek_now is shared by all tests in the file and one of them moves it, so it has to be set
    // again before each test.
    void SetUp() override {
        TaskWorldWithUnits::SetUp();
        seek_now = 100.0;
        task_seek_clock = read_seek_now;
    }
    // The clock hook outlives the fixture. Left in place, it would give later tests in the same
    // program a time that stands still.
    void TearDown() override {
        task_seek_clock = perf_now;
        TaskWorldWithUnits::TearDown();
    }

    // Returns the stored task, not the record passed in, so changes a test makes afterwards are
    // seen by the seek.
    template <class K>
    K* root(world_tile location) {
        return task_add_root(*alice, new_task<K>(1, location));
    }
    // A build site of player 1 at the tile and its haul for Logs.
    BuildsiteHaulTask* site_haul(world_tile location) {
        BuildTask* build = root<BuildTask>(location);
        return task_add_child(*alice, build->id, new_task<BuildsiteHaulTask>(1, location));
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns an id.
    static item_id lying(Type kind, world_tile tile, player_id owner = 1) {
        ItemSpawnResult made = spawn_item_of_kind(kind, tile, 1, owner);
        EXPECT_TRUE(made.ok);
        return made.id;
    }
    // Two records have to agree: the stack belongs to the unit as an entity, and the unit names it
    // as its equipped tool. Such an axe is in the unit's hands and not on the ground.
    item_id equip_axe(Brimlet* unit) {
        ItemSpawnResult made = attach_item_to_owner(make_entity_owner(u64(unit->id)),
                                                    create_item_stack(type_of<Axe>(), 1, 0, 1), {1, 1}, false);
        EXPECT_TRUE(made.ok);
        unit->equipped_tool_id = made.id;
        return made.id;
    }
    // The lock is held for as long as the stack pointer is used. An id without a stack reads as
    // not reserved, so a false result does not prove that the item exists.
    static bool reserved(item_id id) {
        std::lock_guard lock(item_pools_mutex);
        const ItemStack* stack = get_item_raw(id);
        return stack && has_flag(stack->state, ITEM_STATE::RESERVED);
    }
    // The count is the queue's length after the walk: roots dropped on the way are not in it,
    // while deferred or passed-over ones are.
    static std::string nothing_line(u64 unit, s64 count) {
        return format("brimlet_seek_task: brimlet=% no suitable task in queue (count=%)", unit, count);
    }
};

TEST_F(TaskSeek, MissingAndFinishedRootsLeaveTheQueueAndAnEmptyWalkSaysSo) {
    {
        LogCapture log;
        brimlet_seek_task(*early);
        EXPECT_EQ(log.texts(), std::vector<std::string>{nothing_line(10, 0)});
    }
    WoodCutTask* done = root<WoodCutTask>({1, 1});
    WoodCutTask* cancelled = root<WoodCutTask>({1, 2});
    task_set_finished_state(*done, TASK_STATE::COMPLETED);
    task_set_finished_state(*cancelled, TASK_STATE::CANCELLED);
    // The unknown id goes between the two finished roots, so the walk has to drop three neighbours
    // in a row. Stepping on after each removal would leave one behind.
    alice->taskqueue.insert(alice->taskqueue.begin() + 1, task_id(999));  // no such task
    {
        LogCapture log;
        brimlet_seek_task(*early);
        EXPECT_EQ(log.texts(), std::vector<std::string>{nothing_line(10, 0)});
    }
    EXPECT_TRUE(alice->taskqueue.empty());

    // An owner without a task manager: nothing at all.
    Brimlet* stray = place(*first, 20, 7);
    LogCapture log;
    brimlet_seek_task(*stray);
    EXPECT_TRUE(log.texts().empty());
}

// The limit is inclusive and measured in a straight line: {128, 0} is exactly 128 tiles away,
// while {128, 1} gives 128² + 1² = 16385 against 16384 and is refused.
TEST_F(TaskSeek, OnlyWoodCuttingHasARangeOf128Tiles) {
    struct Case {
        const char* name;
        bool mine;
        world_tile tile;
        bool taken;
    };
    const Case cases[] = {
        {"wood-cut at exactly 128 tiles", false, {128, 0}, true},
        {"wood-cut just beyond", false, {128, 1}, false},
        {"mine far away", true, {4000, -4000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the unit at the origin, a task's tile coordinates are also its offset from the
        // unit.
        early->p = world_pos(0, 0);
        early->assigned = false;
        early->taskid = 0;
        // A refused root stays queued, so without this the next row would still find it.
        alice->taskqueue.clear();
        // The cast gives both branches a common type; pointers to two sibling task types do not
        // convert to each other.
        Task* task = c.mine ? static_cast<Task*>(root<MineOreTask>(c.tile)) : root<WoodCutTask>(c.tile);
        brimlet_seek_task(*early);
        EXPECT_EQ(task->state, c.taken ? TASK_STATE::ASSIGNED : TASK_STATE::QUEUED);
        EXPECT_EQ(early->taskid, c.taken ? task->id : task_id(0));
        // Passed over in place, with no retry time.
        EXPECT_EQ(alice->taskqueue, c.taken ? std::vector<task_id>{} : std::vector<task_id>{task->id});
        EXPECT_EQ(task->next_assignment_attempt_time, 0);
    }
}

// claimed_tool_id names only a tool the unit still has to fetch. It is 0 both when the axe is
// already in hand and when there is none, and the task is assigned in all three rows.
TEST_F(TaskSeek, TheToolComesFromTheUnitsHandsElseTheBestOwnedOneElseNone) {
    struct Case {
        const char* name;
        bool equipped;
        bool on_the_ground;
        bool claims_the_ground_axe;
    };
    const Case cases[] = {
        {"equipped axe", true, true, false},
        {"an owned axe on the ground", false, true, true},
        {"no axe anywhere", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        early->equipped_tool_id = 0;
        early->assigned = false;
        // The first row has an axe in hand and another on the ground, which shows that the hands
        // win and the one on the ground stays free for others.
        item_id carried = c.equipped ? equip_axe(early) : item_id(0);
        item_id ground = c.on_the_ground ? lying(type_of<Axe>(), {3, 3}) : item_id(0);
        WoodCutTask* task = root<WoodCutTask>({2, 2});
        brimlet_seek_task(*early);
        EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);  // the tool is optional
        EXPECT_EQ(task->claimed_tool_id, c.claims_the_ground_axe ? ground : item_id(0));
        if (ground != 0) {
            EXPECT_EQ(reserved(ground), c.claims_the_ground_axe);
        }
        if (carried != 0) {
            EXPECT_FALSE(reserved(carried));
        }
        // Out of the next case's way.
        for (item_id id : {carried, ground})
            if (id != 0) get_item_raw(id)->state |= ITEM_STATE::DESTROYED;
    }
}

// A haul can carry a tool claim over from an earlier seek. When the next seek settles on something
// else, the old axe has to lose its RESERVED flag, or no one could use it again, and has to be
// marked dirty.
TEST_F(TaskSeek, AnEarlierToolClaimIsGivenBackWhenTheClaimChanges) {
    struct Case {
        const char* name;
        bool equipped;  // else another free axe lies on the ground
    };
    const Case cases[] = {{"an axe in hand", true}, {"another axe on the ground", false}};
    s64 row = 0;  // each case on tiles of its own: a spawn on a stack's tile joins that stack
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        early->assigned = false;
        early->equipped_tool_id = 0;
        // The claim an earlier seek left on the haul, whose root then waited for Logs.
        item_id earlier = lying(type_of<Axe>(), {3, row});
        // Set by hand to match the claim written on the haul below. Being reserved, this axe is
        // not a free one, so the second row has to end with `other`.
        get_item_raw(earlier)->state |= ITEM_STATE::RESERVED;
        BuildsiteHaulTask* haul = site_haul({2, 2});
        // Gives the haul a tool need, so that the seek has a tool to choose and an old claim to
        // compare it with.
        haul->tool = TaskToolSpec{TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0};
        haul->claimed_tool_id = earlier;
        // Without Logs the haul would be deferred and never reach the assignment checked below.
        lying(type_of<Log>(), {4, row});
        item_id other = c.equipped ? equip_axe(early) : lying(type_of<Axe>(), {5, row});

        brimlet_seek_task(*early);
        EXPECT_EQ(haul->state, TASK_STATE::ASSIGNED);
        EXPECT_EQ(haul->claimed_tool_id, c.equipped ? item_id(0) : other);
        EXPECT_FALSE(reserved(earlier));
        EXPECT_EQ(get_item_raw(earlier)->dirty, true);
        // Out of the next case's way.
        get_item_raw(earlier)->state |= ITEM_STATE::DESTROYED;
        get_item_raw(other)->state |= ITEM_STATE::DESTROYED;
    }
}

// Unlike an optional tool, a required one blocks the task. The root gets no retry time and keeps
// its place, so a unit that does hold an axe can take it at once.
TEST_F(TaskSeek, ARequiredToolThatIsMissingPassesTheRootOverInPlace) {
    WoodCutTask* task = root<WoodCutTask>({2, 2});
    task->tool.requirement = TASK_TOOL_REQUIREMENT::REQUIRED;
    WoodCutTask* behind = root<WoodCutTask>({2, 3});
    behind->tool.requirement = TASK_TOOL_REQUIREMENT::REQUIRED;
    // The axe exists before early seeks, but it is in another unit's hands and so does not count
    // as available to early.
    item_id axe = equip_axe(late);
    brimlet_seek_task(*early);
    EXPECT_EQ(task->state, TASK_STATE::QUEUED);
    EXPECT_EQ(task->next_assignment_attempt_time, 0);
    EXPECT_EQ(alice->taskqueue, (std::vector<task_id>{task->id, behind->id}));
    // A unit that holds a capable tool takes the first.
    brimlet_seek_task(*late);
    EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(task->claimed_tool_id, 0u);
    EXPECT_FALSE(reserved(axe));
}

// The wait is stored on the haul while its root moves in the queue, so the two are checked
// separately.
TEST_F(TaskSeek, AHaulWithoutLogsWaitsTenSecondsAtTheBackUntilATreeDropsSome) {
    BuildsiteHaulTask* haul = site_haul({2, 2});
    WoodCutTask* far = root<WoodCutTask>({1000, 0});  // out of range: stays where it is
    {
        LogCapture log;
        brimlet_seek_task(*early);
        EXPECT_EQ(log.texts(), std::vector<std::string>{nothing_line(10, 2)});
    }
    // 100 + 10 = 110. The haul's root was queued first and now stands behind the wood-cut, which
    // was only passed over.
    EXPECT_EQ(haul->next_assignment_attempt_time, 110.0);
    EXPECT_EQ(alice->taskqueue, (std::vector<task_id>{far->id, haul->parent_id}));

    // Within the ten seconds the haul is passed over without a search.
    seek_now = 109.5;
    item_id log_stack = lying(type_of<Log>(), {5, 5});
    brimlet_seek_task(*late);
    EXPECT_EQ(haul->state, TASK_STATE::QUEUED);
    EXPECT_FALSE(reserved(log_stack));

    // A tree's Logs wake it at once: the notice clears the wait and the first idle unit takes it.
    notify_idle_brimlets_of_available_item(type_of<Log>());
    EXPECT_EQ(haul->state, TASK_STATE::ASSIGNED);
    // Both units are free at this point, and early wins because the notice takes the first idle
    // unit in group order.
    EXPECT_EQ(haul->assigned_brimlet_id, early->id);
    EXPECT_TRUE(haul->has_found_item);
    EXPECT_EQ(haul->itemid, log_stack);
    EXPECT_TRUE(reserved(log_stack));
    // The root of an assigned subtask goes to the back.
    EXPECT_EQ(alice->taskqueue, (std::vector<task_id>{far->id, haul->parent_id}));
}

// The found flag and the item id are not enough on their own: the seek checks that the stack still
// exists, and here it replaces the recorded id with that of the live stack.
TEST_F(TaskSeek, AFoundStackThatWasDestroyedIsSearchedAgain) {
    BuildsiteHaulTask* haul = site_haul({2, 2});
    item_id gone = lying(type_of<Log>(), {3, 3});
    // Placed on another tile because a spawn on a stack's own tile would join it, and both would
    // then be destroyed together.
    item_id fresh = lying(type_of<Log>(), {9, 9});
    get_item_raw(gone)->state |= ITEM_STATE::DESTROYED;
    haul->has_found_item = true;
    haul->itemid = gone;
    brimlet_seek_task(*early);
    EXPECT_EQ(haul->state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(haul->itemid, fresh);
    EXPECT_TRUE(reserved(fresh));
}

// A deposit is about one particular stack, so no other Logs can stand in for it. If that stack is
// destroyed or has changed owner, the root is deferred to 100 + 10 = 110.
TEST_F(TaskSeek, ADepositNeedsItsOwnersLiveStack) {
    struct Case {
        const char* name;
        player_id stack_owner;
        bool destroyed;
        bool taken;
    };
    const Case cases[] = {
        {"the owner's stack", 1, false, true},
        {"another player's now", 2, false, false},
        {"destroyed", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refused deposit of an earlier row would otherwise still be in the queue; an accepted
        // one has already left it.
        alice->taskqueue.clear();
        early->assigned = false;
        ExchangeDepositTask record = new_task<ExchangeDepositTask>(1, {2, 2});
        record.itemid = lying(type_of<Log>(), {6, 6}, c.stack_owner);
        if (c.destroyed) get_item_raw(record.itemid)->state |= ITEM_STATE::DESTROYED;
        ExchangeDepositTask* deposit = task_add_root(*alice, record);
        brimlet_seek_task(*early);
        EXPECT_EQ(deposit->state, c.taken ? TASK_STATE::ASSIGNED : TASK_STATE::QUEUED);
        EXPECT_EQ(deposit->next_assignment_attempt_time, c.taken ? 0.0 : 110.0);
    }
}

// The root itself is still queued, but its assigned haul blocks it. Having nothing to offer is not
// a failure, so the root is neither deferred nor dropped.
TEST_F(TaskSeek, ARootWhoseFirstActiveChildIsTakenYieldsNothingAndKeepsItsPlace) {
    BuildsiteHaulTask* haul = site_haul({2, 2});
    lying(type_of<Log>(), {3, 3});
    WoodCutTask* cut = root<WoodCutTask>({4, 4});
    brimlet_seek_task(*early);
    ASSERT_EQ(haul->state, TASK_STATE::ASSIGNED);
    // The build was added first but has moved behind the wood-cut, since assigning a subtask sends
    // its root to the back.
    EXPECT_EQ(alice->taskqueue, (std::vector<task_id>{cut->id, haul->parent_id}));
    brimlet_seek_task(*late);  // the wood-cut, a root: it leaves the queue
    EXPECT_EQ(cut->state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(alice->taskqueue, std::vector<task_id>{haul->parent_id});

    Brimlet* third = place(*first, 13, 1);
    LogCapture log;
    brimlet_seek_task(*third);
    // The count is 1 because the blocked root is still listed.
    EXPECT_EQ(log.texts(), std::vector<std::string>{nothing_line(13, 1)});
    EXPECT_EQ(alice->taskqueue, std::vector<task_id>{haul->parent_id});
}

}  // namespace
}  // namespace task_tests

namespace task_tests {
namespace {

// A haul that names no item class can never be served, so waiting would not help. The seek cancels
// the whole tree, and the order returns from INPROGRESS to NONE so that it is not left tied to a
// dead task.
TEST_F(TaskSeek, ACraftHaulWithoutAnItemClassCancelsItsTreeAndPutsItsOrderBack) {
    BlockSpawnResult spawned = spawn_workshop(1, world_tile(4, 4), WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    Workshop* workshop = get_workshop_globally(spawned.id);
    CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Log>(), 2);
    order.id = 7;
    // Set by hand to the state of an order that already has a task; otherwise the return to NONE
    // would prove nothing.
    order.state = CRAFT_ORDER_STATE::INPROGRESS;
    workshop->orders.push_back(order);

    CraftTask craft = new_task<CraftTask>(1, workshop->pos);
    // These two ids are the link from the craft task back to its order, first the workshop and
    // then the order within it.
    craft.workshopid = workshop->id;
    craft.craftorderid = 7;
    CraftTask* tree = task_add_root(*alice, craft);
    CraftHaulTask* haul = task_add_child(*alice, tree->id, new_task<CraftHaulTask>(1, workshop->pos));
    ASSERT_FALSE(haul->item_type);  // as a row naming no class reads back
    WoodCutTask* behind = root<WoodCutTask>({2, 2});

    // One call does both jobs: it cancels the broken tree and then gives the unit the wood-cut
    // behind it.
    brimlet_seek_task(*early);
    EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(tree->state, TASK_STATE::CANCELLED);
    // Looked up through the workshop because push_back stored a copy; the local `order` would
    // still say INPROGRESS.
    EXPECT_EQ(get_craft_order(workshop, 7)->state, CRAFT_ORDER_STATE::NONE);
    // The walk goes on past the dropped tree.
    EXPECT_EQ(behind->state, TASK_STATE::ASSIGNED);
    // Both roots are gone for different reasons: the craft was cancelled, and the wood-cut left as
    // an assigned root.
    EXPECT_TRUE(alice->taskqueue.empty());
}

}  // namespace
}  // namespace task_tests

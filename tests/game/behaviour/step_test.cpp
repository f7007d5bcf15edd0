// The worker unit's step: starting an assigned task, ticking its tree, resolving the task, and
// the unit's ownership of its tree.
#include <functional>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/entity/entity.h"
#include "game/item/item_bed.h"
#include "game/outbox.h"
#include "game/task/task_lifecycle.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

// One captured call of broadcast_task_assignment. The defaulted equality lets a test compare the
// whole recorded list in one expectation, so a second announcement or a wrong unit fails as surely
// as a missing one.
struct Announcement {
    Type task_type;
    entity_id unit;
    task_id task;
    bool operator==(const Announcement&) const = default;
};
// The outbox lambdas below capture nothing, so they write to these file-scope variables. They
// outlive a single test, which is why SetUp resets them before anything is recorded.
std::vector<Announcement> announced;
// The state the failed craft's task had when its order went back.
std::vector<TASK_STATE> task_state_at_order_update;
// Looked up when the order update arrives, not when the test sets it. With 0, or an id that finds
// no task, the callback records NONE.
task_id watched_task = 0;

// Flattens a tree into text, so a wrong tree shows up as a readable difference. It expects a root
// with exactly one child and names that child's children in order: a walk followed by a build leaf
// gives "WalkNode BuildNode". A null root gives "none", and a root with no child or several gives
// "malformed".
std::string shape(const BehaviourNode* root) {
    if (!root) return "none";
    if (root->children.size() != 1) return "malformed";
    std::string out;
    for (const BehaviourNode* leaf : root->children.front()->children) {
        if (!out.empty()) out += ' ';
        out += node_kind_name(leaf->type);
    }
    return out;
}

// A tree that gives the result on every tick: the root answers with its already resolved child.
BehaviourNode* tree_answering(BehaviourReturnType result) {
    BehaviourNode* root = new_behaviour_node(NodeKind::BehaviourNode);
    BehaviourNode* sequence = new_behaviour_node(NodeKind::SequenceNode);
    // The sequence has no leaves to run; the flag and the result are set by hand in place of a
    // run. A test that keeps the pointer can change the result between steps, as the
    // running-then-succeeding test does.
    sequence->hasresolved = true;
    sequence->result = result;
    root->children.push_back(sequence);
    return root;
}

// Adds two recording callbacks to the shared world, one for task announcements and one for craft
// order updates, along with helpers that bring a unit to the point where its tree can be
// exchanged.
class UnitStep : public BehaviourWorld {
protected:
    void SetUp() override {
        BehaviourWorld::SetUp();
        announced.clear();
        task_state_at_order_update.clear();
        watched_task = 0;
        // Begins with the defaults and overrides two entries, so the other callbacks keep the
        // behaviour that the rest of the tests rely on.
        WorldOutbox outbox = world_outbox_defaults();
        outbox.broadcast_task_assignment = [](Type type, entity_id unit, task_id task) {
            announced.push_back({type, unit, task});
        };
        outbox.send_update_craftorder = [](block_id, world_tile, const CraftOrder&) {
            // The state is read inside the callback because the order of events is what matters:
            // after the step the task is already CANCELLED, and nothing would show what it was
            // when the order went back.
            Task* task = get_task(watched_task);
            task_state_at_order_update.push_back(task ? task->state : TASK_STATE::NONE);
        };
        install_world_outbox(outbox);
    }
    void TearDown() override {
        // The defaults return before the base teardown, so whatever that still sends, and later
        // tests outside this fixture, no longer writes to this file's lists.
        install_world_outbox(world_outbox_defaults());
        BehaviourWorld::TearDown();
    }

    // A stored haul under a new root of the kind P, as the creators link it.
    template <class P, class K>
    K* queue_child(world_tile location) {
        // The parent is queued first because the child's record needs the parent's id, both to
        // initialise it and to link it.
        P* parent = queue_root<P>(location);
        K record;
        init_task(record, 1, parent->id);
        record.location = location;
        // Callers go on with the returned pointer; the local record ends with this function.
        return task_add_child(*manager, parent->id, record);
    }
    // The task given to the unit and started by the unit's step.
    static void start(Task* task, Brimlet* unit) {
        // A failed ASSERT leaves only this helper, not the test that called it. Assigning by
        // itself takes the task no further than ASSIGNED; the update that follows starts it and
        // makes it RUNNING.
        ASSERT_TRUE(task_assign(task, unit));
        update(*unit, STEP);
        ASSERT_EQ(task->state, TASK_STATE::RUNNING);
    }
    // Replaces the unit's tree as a leaf resolving would.
    static void swap_tree(Brimlet* unit, BehaviourNode* tree) {
        // The unit owns its tree through a raw pointer, so the old tree is released before the
        // pointer is overwritten; otherwise it would leak. From here on the new tree belongs to
        // the unit, and the test must not destroy it.
        brimlet_release_behaviour(*unit);
        unit->behaviour = tree;
    }

    // The expected pick-up lines in the start test spell this tile out as {5, 5}, so a change here
    // needs a change there too.
    const world_tile site{5, 5};
};

TEST_F(UnitStep, AUnitWithoutATaskChangesNothingNotEvenDirty) {
    Brimlet* unit = place_unit(10, {2, 2});
    queue_root<WoodCutTask>(site);  // work is waiting, but no step looks for it
    // Cleared by hand, so that a true value later can only come from the steps under test.
    unit->dirty = false;
    LogCapture log;
    step(*first, 5);
    EXPECT_EQ(unit->taskid, task_id(0));
    EXPECT_FALSE(unit->assigned);
    EXPECT_FALSE(unit->dirty);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    EXPECT_EQ(unit->behaviour, nullptr);
    EXPECT_EQ(unit->p, tile_centre({2, 2}));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(announced.empty());
}

// The idle counterpart of the next test: a unit that never started its task only drops the
// assignment. The queued woodcut is there to prove that no search follows, whereas a unit already
// at work searches in the same step.
TEST_F(UnitStep, AnAssignedIdleUnitWithoutItsTaskLetsGoAndDoesNotSeek) {
    Brimlet* unit = place_unit(10, {2, 2});
    WoodCutTask* waiting = queue_root<WoodCutTask>(site);
    // Both fields are written directly, past task_assign, to produce an assignment with no task
    // behind it. Nothing in this test creates a task 999.
    unit->assigned = true;
    unit->taskid = 999;
    unit->dirty = false;
    LogCapture log;
    update(*unit, STEP);
    // Comparing the full list also proves that this is the only warning.
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"brimlet id=10 has invalid assigned task id=999; clearing assignment"});
    EXPECT_EQ(unit->taskid, task_id(0));
    EXPECT_FALSE(unit->assigned);
    EXPECT_TRUE(unit->dirty);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    EXPECT_EQ(waiting->state, TASK_STATE::QUEUED);
    EXPECT_TRUE(announced.empty());
}

TEST_F(UnitStep, AWorkingUnitWhoseTaskIsGoneFinishedOrHeldByAnotherLetsGoAndSeeks) {
    struct Case {
        const char* name;
        std::function<void(Brimlet*, WoodCutTask*)> spoil;
    };
    // Each entry breaks the link from a different side: the unit's id leads nowhere, the task has
    // ended while the unit still names it, or the task names another holder. The unit itself is
    // not told in any of them.
    const std::vector<Case> cases = {
        {"missing", [](Brimlet* unit, WoodCutTask*) { unit->taskid = 999; }},
        {"finished", [](Brimlet*, WoodCutTask* task) { task_set_finished_state(*task, TASK_STATE::CANCELLED); }},
        {"held by another unit", [](Brimlet*, WoodCutTask* task) { task->assigned_brimlet_id = 77; }},
    };
    // Earlier units stay in the world, each holding the work it took, so each case needs a new id
    // and a new waiting task.
    u64 id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Brimlet* unit = place_unit(id++, {2, 2});
        WoodCutTask* held = queue_root<WoodCutTask>(site);
        start(held, unit);
        WoodCutTask* waiting = queue_root<WoodCutTask>(site);
        c.spoil(unit, held);
        // Read after the spoiling and before the update. In the "missing" case it is 999 rather
        // than the held task's id, and the update then overwrites the field with the waiting
        // task's id.
        const task_id spoilt = unit->taskid;

        LogCapture log;
        update(*unit, STEP);
        EXPECT_EQ(log.count("brimlet id=" + std::to_string(unit->id) + " has invalid assigned task id=" +
                            std::to_string(u64(spoilt)) + "; clearing assignment"),
                  1);
        EXPECT_EQ(unit->behaviour, nullptr);
        EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
        // Freed as any finished task frees its unit: it took the waiting work at once.
        EXPECT_EQ(unit->taskid, waiting->id);
        EXPECT_EQ(waiting->state, TASK_STATE::ASSIGNED);
        // Letting go is not a cancellation: the task may be finished already or belong to another
        // unit, so the step must leave it as it is.
        EXPECT_FALSE(log.has("task.cancel id=" + std::to_string(u64(spoilt))));
    }
}

// Runs every kind in the table twice, without and with a claimed tool. One update of an assigned
// unit must set the state, build the tree, mark the task RUNNING and announce it once.
TEST_F(UnitStep, EachKindStartsWithItsStateTreeAnnouncementAndLogLine) {
    struct Case {
        const char* name;
        std::function<Task*()> make;
        BRIMLET_STATE state;
        std::string without_tool;
        std::string with_tool;
        // True only for woodcut and mine, the two kinds expected to write a "picked up" line. For
        // the others the test demands that no such line appears.
        bool logs;
    };
    const world_tile at = site;
    // A claimed tool puts a walk and an equip leaf in front of the usual tree, so sowing turns
    // from "WalkNode SowNode" into "WalkNode EquipToolNode WalkNode SowNode".
    const std::string prefix = "WalkNode EquipToolNode ";
    // Hauls carry the same text in both columns because a claim does not change their tree. The
    // withdrawal differs from the other hauls in having no pick-up leaf, only a walk and a drop.
    const std::string haul = "WalkNode ItemPickupNode WalkNode ItemDropNode";
    const std::vector<Case> cases = {
        {"build", [&] { return queue_root<BuildTask>(at); }, BRIMLET_STATE::BUILDING, "WalkNode BuildNode",
         prefix + "WalkNode BuildNode", false},
        {"craft", [&] { return queue_root<CraftTask>(at); }, BRIMLET_STATE::CRAFTING,
         "WalkNode SetRecipeNode CraftNode", prefix + "WalkNode SetRecipeNode CraftNode", false},
        {"sow", [&] { return queue_root<SowTask>(at); }, BRIMLET_STATE::SOWING, "WalkNode SowNode",
         prefix + "WalkNode SowNode", false},
        {"reap", [&] { return queue_root<ReapTask>(at); }, BRIMLET_STATE::REAPING, "WalkNode ReapNode",
         prefix + "WalkNode ReapNode", false},
        {"gather", [&] { return queue_root<GatherTask>(at); }, BRIMLET_STATE::GATHERING, "WalkNode GatherNode",
         prefix + "WalkNode GatherNode", false},
        {"woodcut",
         [&] {
             WoodCutTask record;
             // The id only has to reappear in the log line; no such tree is placed, and starting
             // the task does not need one.
             record.treeid = 4242;
             return queue_root<WoodCutTask>(at, record);
         },
         BRIMLET_STATE::WOODCUTTING, "WalkNode WoodCutNode", prefix + "WalkNode WoodCutNode", true},
        {"mine",
         [&] {
             MineOreTask record;
             record.oreid = 4343;
             return queue_root<MineOreTask>(at, record);
         },
         BRIMLET_STATE::MINING, "WalkNode MineOreNode", prefix + "WalkNode MineOreNode", true},
        {"stockpile haul", [&] { return queue_root<StockpileHaulTask>(at); }, BRIMLET_STATE::HAULING, haul, haul,
         false},
        {"site haul", [&] { return queue_child<BuildTask, BuildsiteHaulTask>(at); }, BRIMLET_STATE::HAULING, haul,
         haul, false},
        {"craft haul", [&] { return queue_child<CraftTask, CraftHaulTask>(at); }, BRIMLET_STATE::HAULING, haul,
         haul, false},
        {"deposit", [&] { return queue_root<ExchangeDepositTask>(at); }, BRIMLET_STATE::HAULING, haul, haul, false},
        {"withdraw", [&] { return queue_root<ExchangeWithdrawTask>(at); }, BRIMLET_STATE::HAULING,
         "WalkNode ItemDropNode", "WalkNode ItemDropNode", false},
        {"hunt", [&] { return queue_root<HuntTask>(at); }, BRIMLET_STATE::HUNTING, "AttackNode",
         prefix + "AttackNode", false},
    };
    u64 id = 10;
    for (const Case& c : cases) {
        for (bool tool : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tool ? " with a tool" : " without a tool"));
            Brimlet* unit = place_unit(id++, {2, 2});
            Task* task = c.make();
            ASSERT_NE(task, nullptr);
            ASSERT_TRUE(task_assign(task, unit));
            // Set directly, with no item 900 spawned: the shape of the tree follows from the claim
            // on the task, not from finding the tool.
            if (tool) task->claimed_tool_id = 900;
            // Cleared after the assignment, so the single entry expected below must come from the
            // update.
            announced.clear();
            LogCapture log;
            update(*unit, STEP);

            EXPECT_EQ(unit->state, c.state);
            EXPECT_EQ(shape(unit->behaviour), tool ? c.with_tool : c.without_tool);
            EXPECT_EQ(task->state, TASK_STATE::RUNNING);
            EXPECT_EQ(announced, (std::vector<Announcement>{{task->task_type, unit->id, task->id}}));
            // Stays empty when no line matches, which is what the kinds without a log line are
            // compared with.
            std::string picked_up;
            for (const std::string& line : log.texts())
                if (line.find("picked up") != std::string::npos) picked_up = line;
            if (!c.logs) {
                EXPECT_EQ(picked_up, "");
            } else if (c.state == BRIMLET_STATE::WOODCUTTING) {
                EXPECT_EQ(picked_up, "brimlet id=" + std::to_string(unit->id) + " picked up WoodCutTask id=" +
                                         std::to_string(u64(task->id)) +
                                         " (treeid=4242, location={5, 5}) -> WOODCUTTING");
            } else {
                EXPECT_EQ(picked_up, "brimlet id=" + std::to_string(unit->id) + " picked up MineOreTask id=" +
                                         std::to_string(u64(task->id)) + " (oreid=4343, location={5, 5}) -> MINING");
            }
        }
    }
}

// The reason comes from the unit's state, not from the task's kind: a woodcut task gives "woodcut
// failed" while the unit is WOODCUTTING, but "walk failed" in the last case, where the unit is put
// into WALKING.
TEST_F(UnitStep, AFailedTreeCancelsWithTheReasonOfTheUnitsState) {
    struct Case {
        std::function<Task*()> make;
        const char* reason;
        bool walking_without_tree = false;
    };
    const world_tile at = site;
    const std::vector<Case> cases = {
        {[&] { return queue_root<BuildTask>(at); }, "build failed"},
        {[&] { return queue_root<CraftTask>(at); }, "craft failed"},  // its workshop is gone
        {[&] { return queue_root<SowTask>(at); }, "sow failed"},
        {[&] { return queue_root<ReapTask>(at); }, "reap failed"},
        {[&] { return queue_root<GatherTask>(at); }, "gather failed"},
        {[&] { return queue_root<WoodCutTask>(at); }, "woodcut failed"},
        {[&] { return queue_root<MineOreTask>(at); }, "mine failed"},
        {[&] { return queue_root<HuntTask>(at); }, "hunt failed"},
        {[&] { return queue_root<StockpileHaulTask>(at); }, "haul failed"},
        {[&] { return queue_root<ExchangeWithdrawTask>(at); }, "haul failed"},
        {[&] { return queue_child<BuildTask, BuildsiteHaulTask>(at); }, "haul failed"},
        // A walk builds no tree: such a unit has nothing to tick and gives the walk up.
        {[&] { return queue_root<WoodCutTask>(at); }, "walk failed", true},
    };
    u64 id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Brimlet* unit = place_unit(id++, {2, 2});
        Task* task = c.make();
        // The real start comes first, so that the unit has the state its kind sets; only then is
        // the tree exchanged for one that fails.
        start(task, unit);
        if (c.walking_without_tree) {
            // The start leaves the unit WOODCUTTING with a tree, so the state is forced and the
            // tree released to reach a walking unit with a null behaviour.
            unit->state = BRIMLET_STATE::WALKING;
            brimlet_release_behaviour(*unit);
        } else {
            swap_tree(unit, tree_answering(BehaviourReturnType::FAILURE));
        }
        unit->dirty = false;
        LogCapture log;
        update(*unit, STEP);
        EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
        // Counts the warnings that begin with "task.cancel" and end with the expected reason. The
        // check is a lower bound, so further cancellations with the same reason in the same step
        // do not fail it.
        s64 with_reason = 0;
        for (const std::string& line : log.warnings())
            with_reason += line.starts_with("task.cancel") && line.ends_with(std::string("reason=") + c.reason);
        EXPECT_GE(with_reason, 1);
        EXPECT_EQ(unit->behaviour, nullptr);
        EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
        EXPECT_EQ(unit->taskid, task_id(0));
        EXPECT_TRUE(unit->dirty);
    }
}

TEST_F(UnitStep, ARunningTreeKeepsItsTaskAndFlagsTheUnitEveryStepASucceedingOneCompletes) {
    Brimlet* unit = place_unit(10, {2, 2});
    BuildTask* task = queue_root<BuildTask>(site);
    start(task, unit);
    BehaviourNode* running = tree_answering(BehaviourReturnType::RUNNING);
    swap_tree(unit, running);
    for (int i = 0; i < 3; ++i) {
        // Reset in each round, so the flag has to be raised again by each step and not just by the
        // first.
        unit->dirty = false;
        update(*unit, STEP);
        EXPECT_TRUE(unit->dirty);
        EXPECT_EQ(task->state, TASK_STATE::RUNNING);
        EXPECT_EQ(unit->behaviour, running);
        EXPECT_EQ(unit->state, BRIMLET_STATE::BUILDING);
    }
    WoodCutTask* next = queue_root<WoodCutTask>(site);
    // The unit still holds this very tree, as the loop has checked, so changing the child's result
    // makes the next tick succeed. The update below lets the tree go, and the pointer must not be
    // used after that.
    running->children.front()->result = BehaviourReturnType::SUCCESS;
    LogCapture log;
    update(*unit, STEP);
    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
    EXPECT_EQ(log.count_starting("task.complete id=" + std::to_string(u64(task->id))), 1);
    EXPECT_EQ(unit->behaviour, nullptr);
    // Freed, it sought and took the next work within the same step; its next step starts it.
    EXPECT_EQ(unit->taskid, next->id);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    update(*unit, STEP);
    EXPECT_EQ(unit->state, BRIMLET_STATE::WOODCUTTING);
}

TEST_F(UnitStep, AFailedCraftIdlesItsWorkshopAndPutsTheOrderBackBeforeTheCancellation) {
    BlockSpawnResult spawned = spawn_workshop(1, {6, 6}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    Workshop* workshop = get_workshop_globally(spawned.id);
    // Set by hand, so the first half does not depend on the state a freshly spawned workshop has;
    // the second half changes it to DESTROYED.
    workshop->state = BLOCK_STATE::NONE;
    CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 2);
    // The order begins INPROGRESS so that its return to NONE is a visible change. The amount of 2
    // must survive, since a failed craft produces nothing.
    order.state = CRAFT_ORDER_STATE::INPROGRESS;
    workshop->orders.push_back(order);

    // The task names its workshop and order by id. Both halves use it, so the two crafts differ
    // only in the state of the workshop.
    auto craft_at_workshop = [&] {
        CraftTask record;
        record.workshopid = workshop->id;
        record.craftorderid = order.id;
        return queue_root<CraftTask>(workshop->pos, record);
    };

    Brimlet* unit = place_unit(10, {2, 2});
    CraftTask* task = craft_at_workshop();
    start(task, unit);
    // Put by hand into the state of a workshop at work, with its dirty flag cleared, so that both
    // the return to IDLE and the flag can be traced to the failure.
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop->dirty = false;
    // Must be set before the update, because the callback reads it while the update runs.
    watched_task = task->id;
    swap_tree(unit, tree_answering(BehaviourReturnType::FAILURE));
    update(*unit, STEP);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_TRUE(workshop->dirty);
    ASSERT_NE(get_craft_order(workshop, order.id), nullptr);
    EXPECT_EQ(get_craft_order(workshop, order.id)->state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(get_craft_order(workshop, order.id)->amount, 2);
    // One entry means one order update, and RUNNING means that it came before the cancellation.
    // With the steps the other way round the list would hold CANCELLED.
    EXPECT_EQ(task_state_at_order_update, std::vector<TASK_STATE>{TASK_STATE::RUNNING});
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED);

    // With the workshop destroyed, only the cancellation.
    workshop->orders.front().state = CRAFT_ORDER_STATE::INPROGRESS;
    workshop->state = BLOCK_STATE::DESTROYED;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    // Drops the entry of the first half. That watched_task still names the earlier craft does no
    // harm: any order update would add an entry, and the list has to stay empty.
    task_state_at_order_update.clear();
    CraftTask* again = craft_at_workshop();
    start(again, unit);
    swap_tree(unit, tree_answering(BehaviourReturnType::FAILURE));
    update(*unit, STEP);
    EXPECT_EQ(again->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_EQ(workshop->orders.front().state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_TRUE(task_state_at_order_update.empty());
}

// The leak checker of the sanitizer builds sees any tree left behind here.
TEST_F(UnitStep, TreesAreFreedWhenReplacedWhenTheUnitLeavesAndTravelWithAMovingUnit) {
    Brimlet* unit = place_unit(10, {2, 2});
    WoodCutTask* first_task = queue_root<WoodCutTask>(site);
    start(first_task, unit);
    ASSERT_NE(unit->behaviour, nullptr);

    // Cancelled from elsewhere: the unit is free, its tree stays until the next start.
    task_cancel(first_task, "player cancelled", 0);
    EXPECT_EQ(unit->taskid, task_id(0));
    EXPECT_NE(unit->behaviour, nullptr);
    update(*unit, STEP);  // nothing to do: the stale tree is no task
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);

    SowTask* second_task = queue_root<SowTask>(site);
    // Starting the new task replaces the stale tree, and the changed shape proves it. A start that
    // only overwrote the pointer would leave the old tree to the leak checker.
    start(second_task, unit);
    EXPECT_EQ(shape(unit->behaviour), "WalkNode SowNode");

    // Walking into the other group's chunk: the record moves with its tree.
    const BehaviourNode* tree = unit->behaviour;
    unit->p = tile_centre({40, 2});
    // From here on the unit lives in another record, so the old pointer must not be used; the test
    // looks it up again by id.
    migrate_entities_out(first);
    Brimlet* moved = get_brimlet(10);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved, unit);
    // The same address means that the tree was handed over, not copied. If both records kept it,
    // it would be freed twice.
    EXPECT_EQ(moved->behaviour, tree);
    swap_tree(moved, tree_answering(BehaviourReturnType::RUNNING));
    // The task is still RUNNING after this step, so the assignment survived the move as well as
    // the tree.
    update(*moved, STEP);
    EXPECT_EQ(second_task->state, TASK_STATE::RUNNING);

    // Removed while it works: the tree goes with it.
    EXPECT_TRUE(destroy_entity_by_id(10));
    EXPECT_EQ(get_brimlet_raw(10), nullptr);

    // A unit still working when the world is reset leaves nothing behind either.
    Brimlet* other = place_unit(11, {3, 3});
    // Left working on purpose: no release follows, so the teardown has to free this last tree.
    start(queue_root<GatherTask>(site), other);
}

TEST_F(UnitStep, ASpawnedUnitNeverSharesATreeWithItsClassDefaultObject) {
    // The lookup gives a const object, and the cast lets the test plant a tree in it. The object
    // is shared by the type, so the change has to be undone before the test ends.
    Brimlet* cdo = const_cast<Brimlet*>(static_cast<const Brimlet*>(entity_cdo(type_of<Brimlet>())));
    ASSERT_NE(cdo, nullptr);
    BehaviourNode* planted = make_walkbehaviour();
    cdo->behaviour = planted;
    Brimlet made = create_entity_from_spawn_spec<Brimlet>(make_entity_spawn_spec<Brimlet>(1, tile_centre({2, 2}), 30));
    // The pointer is cleared before the tree is destroyed, so the shared object never refers to
    // freed memory. The new unit's pointer is compared only afterwards, which is fine because it
    // is not followed.
    cdo->behaviour = nullptr;
    destroy_behaviour(planted);
    EXPECT_EQ(made.behaviour, nullptr);
}

}  // namespace
}  // namespace behaviour_tests

// Building sites getting their tasks back when their chunk is hydrated, and the hunt command's
// guard against a second hunt of one animal.
#include <functional>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/wall.h"
#include "game/block/workshop.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_repair.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

// Half-built sites are set up by hand in a loaded chunk, the chunk repair runs over them, and the
// tests compare its count, its log lines, the task trees it announces and the tasks it leaves.
// Outgoing calls land in a replaced world outbox whose hooks append to the two vectors here; they
// are file-level because the hooks capture nothing, and SetUp empties them because they outlive a
// fixture. The table test rebuilds the world itself between cases, and a case returns what it
// expects before the repair runs. The last test covers the lookup that keeps one animal from being
// hunted twice.
std::vector<task_id> announced_trees;
// One call of the persist hook. The defaulted comparison lets a whole vector of writes be matched
// at once.
struct BlockWrite {
    block_id id;
    bool force;
    bool operator==(const BlockWrite&) const = default;
};
std::vector<BlockWrite> block_writes;

// Members are public, and west is made so too, because the case callbacks reach them through a
// plain BuildRepair reference.
class BuildRepair : public BehaviourWorld {
public:
    void SetUp() override {
        BehaviourWorld::SetUp();
        announced_trees.clear();
        block_writes.clear();
        // A connected database as far as the world can tell; the writes are only recorded.
        WorldOutbox outbox = world_outbox_defaults();
        outbox.database_connected = [] { return true; };
        // Returning true tells the caller that the write went through, though it was merely noted.
        outbox.persist_block_if_needed = [](Block& block, bool force) {
            block_writes.push_back({block.id, force});
            return true;
        };
        // Keeps the root's id alone, so a recorded entry stays usable whatever later happens to
        // the task.
        outbox.send_init_task_with_children = [](const Task* task) { announced_trees.push_back(task->id); };
        install_world_outbox(outbox);
    }
    void TearDown() override {
        // The outbox is shared by the whole program; without this the recording hooks would stay
        // installed for later tests.
        install_world_outbox(world_outbox_defaults());
        BehaviourWorld::TearDown();
    }

    // A wall building site of the owner at the tile, needing `logs` logs, built that far.
    Block* site(world_tile tile, s32 logs, f32 progress = 0, player_id owner = 1) {
        BlockSpawnResult spawned = spawn_wall(owner, tile);
        // An ASSERT macro would not compile here, because it returns without a value and this
        // function returns a Block*.
        EXPECT_TRUE(spawned.ok);
        Block* block = get_block_from_chunk(tile, spawned.id);
        // The wall comes from the ordinary spawn and is then forced into the wanted state, so the
        // needs and progress below replace whatever the spawn set.
        block->state = BLOCK_STATE::BUILDING;
        block->needed_materials = {};
        // With logs at 0 every row stays empty, which is how a site with all its materials
        // delivered looks.
        if (logs > 0) block->needed_materials[0] = NeededMaterial{type_of<Log>(), logs};
        block->build_progress = progress;
        // Cleared so that a dirty flag seen after the repair must come from the repair.
        block->dirty = false;
        return block;
    }
    // A build task of the site as the creators made it before the restart, without its hauls.
    BuildTask* build_of(const Block& block) {
        BuildTask record;
        record.blockid = block.id;
        return queue_root<BuildTask>(block.pos, record);
    }
    BuildsiteHaulTask* haul_of(BuildTask& build, bool linked = true) {
        BuildsiteHaulTask record;
        // The parent id goes into the record in both variants; what differs is whether the parent
        // lists the child.
        init_task(record, build.owner_id, build.id);
        record.location = build.location;
        record.blockid = build.blockid;
        if (linked) return task_add_child(*manager, build.id, record);
        // Set by hand on the unlinked record; the orphan case expects the repair to leave it
        // QUEUED.
        record.state = TASK_STATE::QUEUED;
        return task_add_to_storage(*manager, record);  // names its parent, which does not list it
    }
    // Walks the owner's build task storage and keeps the active ones for this block, so a
    // cancelled or completed task does not count as a duplicate.
    std::vector<BuildTask*> builds_of(const Block& block) {
        std::vector<BuildTask*> out;
        storage_array<BuildTask>(*manager->tasks).for_each([&](BuildTask& task) {
            if (task.blockid == block.id && task_is_active(&task)) out.push_back(&task);
        });
        return out;
    }
    // Drops what other code logs during the repair and keeps the order, because the cases compare
    // line by line.
    static std::vector<std::string> repair_lines(const LogCapture& log) {
        std::vector<std::string> out;
        for (const std::string& line : log.texts())
            if (line.starts_with("task.repair_build")) out.push_back(line);
        return out;
    }
    static std::string id(u64 value) { return std::to_string(value); }

    // What a case checks after the repair, and what it saw.
    std::function<void()> after;
    // The full cancel line to look for, or empty for none. It starts with task.cancel, so
    // repair_lines leaves it out and it needs a check of its own.
    std::string cancel_reason;
    // Kept in the fixture so that an after callback can check a line holding an id that was
    // unknown when the case was arranged.
    std::vector<std::string> repair_lines_seen;
    using BehaviourWorld::manager;
    using BehaviourWorld::west;
};

TEST_F(BuildRepair, EachKindOfSiteIsBroughtToOneBuildTaskAndTheHaulItStillNeeds) {
    struct Outcome {
        s64 repaired = 0;
        std::vector<std::string> lines;  // the repair's own lines, chunk line included
        // Left empty when the announcements are not compared, except that a case with no repairs
        // must have none.
        std::vector<task_id> announced;
    };
    struct Case {
        const char* name;
        // Builds the site and its tasks and returns the expectation; it may also set after and
        // cancel_reason.
        std::function<Outcome(BuildRepair&)> run;
    };
    const std::vector<Case> cases = {
        {"a site of the world owner is never touched",
         [](BuildRepair& t) {
             // No needs and full progress would make this a finished site; owner 0 is the one
             // thing that keeps the repair away.
             Block* block = t.site({4, 4}, 0, 1.0f, 0);
             Outcome expected;
             // The repair runs here and again in the loop below, and both runs must count nothing.
             EXPECT_EQ(repair_build_tasks_for_chunk(*t.west), 0);
             EXPECT_TRUE(has_flag(block->state, BLOCK_STATE::BUILDING));
             return expected;
         }},
        {"a site whose owner has no task manager is logged and skipped",
         [](BuildRepair& t) {
             Block* block = t.site({4, 4}, 3, 0, 9);
             Outcome expected;
             // No chunk line is expected: it appears in the cases where the count is above zero.
             expected.lines = {"task.repair_build missing owner/task_manager block=" + id(block->id) +
                               " owner=9 location={4, 4}"};
             return expected;
         }},
        {"a finished site loses BUILDING, is written and counted",
         [](BuildRepair& t) {
             // Progress past the end, at 1.5, with nothing left to deliver. The repair must bring
             // it down to exactly 1.0 as it finishes the site.
             Block* block = t.site({4, 4}, 0, 1.5f);
             Outcome expected{1,
                              {"task.repair_build completed stale BUILDING block=" + id(block->id) +
                                   " type=Wall owner=1 location={4, 4}",
                               "task.repair_build chunk={0, 0} repaired=1"},
                              {}};
             const block_id written = block->id;
             t.after = [block, written] {
                 EXPECT_FALSE(has_flag(block->state, BLOCK_STATE::BUILDING));
                 EXPECT_EQ(block->build_progress, 1.0f);
                 EXPECT_TRUE(block->dirty);
                 // One write, and a forced one.
                 EXPECT_EQ(block_writes, (std::vector<BlockWrite>{{written, true}}));
             };
             return expected;
         }},
        {"a site needing materials without tasks gets a build task and its haul, announced once",
         [](BuildRepair& t) {
             Block* block = t.site({4, 4}, 3);
             Outcome expected;
             expected.repaired = 1;
             t.after = [&t, block] {
                 std::vector<BuildTask*> builds = t.builds_of(*block);
                 ASSERT_EQ(builds.size(), 1u);
                 ASSERT_EQ(builds[0]->children.size(), 1u);
                 EXPECT_EQ(get_task(builds[0]->children[0])->task_type, type_of<BuildsiteHaulTask>());
                 // One announcement with the build task's id: the haul travels in its parent's
                 // tree and is not sent separately.
                 EXPECT_EQ(announced_trees, std::vector<task_id>{builds[0]->id});
                 // The id of the new build task is known only after the repair, so this line is
                 // checked here and the expected list holds a * in its place.
                 EXPECT_EQ(t.repair_lines_seen.front(),
                           "task.repair_build created BuildTask id=" + id(builds[0]->id) + " block=" + id(block->id) +
                               " owner=1 location={4, 4} needs_materials=true");
             };
             expected.lines = {"*", "task.repair_build chunk={0, 0} repaired=1"};
             return expected;
         }},
        {"a site whose build task and haul are active is left alone",
         [](BuildRepair& t) {
             Block* block = t.site({4, 4}, 3);
             // The site already has its active build task with a linked haul, so the empty Outcome
             // asks for no count, no line and no announcement.
             t.haul_of(*t.build_of(*block));
             return Outcome{};
         }},
        {"an orphan haul is linked back and the site not counted",
         [](BuildRepair& t) {
             Block* block = t.site({4, 4}, 3);
             BuildTask* build = t.build_of(*block);
             BuildsiteHaulTask* orphan = t.haul_of(*build, false);
             // Creating the task may have set the flag; clearing it lets the check below show that
             // relinking sets it.
             build->dirty = false;
             Outcome expected;
             expected.lines = {"task.repair_build relinked orphan BuildsiteHaulTask child=" + id(orphan->id) +
                               " parent=" + id(build->id) + " block=" + id(block->id)};
             t.after = [build, orphan] {
                 EXPECT_EQ(build->children, std::vector<task_id>{orphan->id});
                 EXPECT_TRUE(build->dirty);
                 EXPECT_EQ(orphan->state, TASK_STATE::QUEUED);
             };
             return expected;
         }},
        {"a haul no longer needed is cancelled and its build task sent again",
         [](BuildRepair& t) {
             // All materials are there but the building is a quarter done, so the build task must
             // survive while its haul has no purpose left.
             Block* block = t.site({4, 4}, 0, 0.25f);
             BuildTask* build = t.build_of(*block);
             BuildsiteHaulTask* haul = t.haul_of(*build);
             Outcome expected{1,
                              {"task.repair_build cancelling redundant BuildsiteHaulTask child=" + id(haul->id) +
                                   " parent=" + id(build->id) + " block=" + id(block->id),
                               "task.repair_build chunk={0, 0} repaired=1"},
                              {build->id}};
             t.after = [build, haul] {
                 EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
                 EXPECT_TRUE(task_is_active(build));
             };
             t.cancel_reason = "task.cancel id=" + id(haul->id) + " type=BuildsiteHaulTask owner=1 reason=build "
                                                                     "materials already delivered";
             return expected;
         }},
        {"of two build tasks the first in storage is used and the other only logged",
         [](BuildRepair& t) {
             Block* block = t.site({4, 4}, 3);
             BuildTask* first = t.build_of(*block);
             BuildTask* second = t.build_of(*block);
             // The haul hangs on the first task. Had the repair picked the second, it would find
             // no haul there and the site would need work.
             t.haul_of(*first);
             Outcome expected;
             expected.lines = {"task.repair_build duplicate active BuildTask block=" + id(block->id) + " first=" +
                               id(first->id) + " duplicate=" + id(second->id) + " owner=1 location={4, 4}"};
             // The duplicate is neither cancelled nor given a haul of its own.
             t.after = [second] { EXPECT_TRUE(second->children.empty()); };
             return expected;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls SetUp once per test, not per case, so the loop discards the current
        // world and builds a new one. The last world is left to GoogleTest's own TearDown.
        TearDown();
        SetUp();
        // Fixture fields are not reset by SetUp, so without this a case would inherit the previous
        // one's check.
        after = nullptr;
        cancel_reason.clear();
        Outcome expected = c.run(*this);
        // Arranging a case can reach the hooks too, so the records are emptied after run and
        // before the repair under test.
        announced_trees.clear();
        block_writes.clear();
        LogCapture log;
        EXPECT_EQ(repair_build_tasks_for_chunk(*west), expected.repaired);
        repair_lines_seen = repair_lines(log);
        // Fatal, because the loop below indexes both lists in step and an after callback may read
        // the first line.
        ASSERT_EQ(repair_lines_seen.size(), expected.lines.size());
        for (size_t i = 0; i < expected.lines.size(); ++i) {
            if (expected.lines[i] != "*") {
                EXPECT_EQ(repair_lines_seen[i], expected.lines[i]);
            }
        }
        if (!expected.announced.empty()) {
            EXPECT_EQ(announced_trees, expected.announced);
        }
        // Relinking an orphan or logging a duplicate is not a repair in this sense, so clients
        // must not be sent a tree for it.
        if (expected.repaired == 0) {
            EXPECT_TRUE(announced_trees.empty());
        }
        if (!cancel_reason.empty()) {
            EXPECT_TRUE(log.has(cancel_reason));
        }
        // Comes last because it may read repair_lines_seen and the recorded hook calls.
        if (after) after();
    }
}

TEST_F(BuildRepair, AStaleWorkshopSiteIsFinishedAsABuildFinishesOne) {
    BlockSpawnResult spawned = spawn_workshop(1, {7, 7}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    Workshop* workshop = get_workshop_globally(spawned.id);
    workshop->state = BLOCK_STATE::BUILDING;
    workshop->needed_materials = {};
    workshop->build_progress = 1.0f;
    // Starts from NONE so that IDLE afterwards can come only from the repair. A workshop needs
    // this step on top of losing BUILDING, or it would be complete but not ready for work.
    workshop->workshopstate = WORKSHOP_STATE::NONE;
    EXPECT_EQ(repair_build_tasks_for_chunk(*west), 1);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(has_flag(workshop->state, BLOCK_STATE::BUILDING));
    // Finishing the site must not queue a build task for it.
    EXPECT_TRUE(manager->taskqueue.empty());
}

TEST_F(BuildRepair, TheHuntGuardFindsAnActiveHuntOfTheTargetWhoeverOwnsIt) {
    HuntTask record;
    // The hunt belongs to player 2 and is stored in that player's manager, while the lookup is
    // given nothing but the target.
    init_task(record, 2, 0);
    record.target = 50;
    HuntTask* hunt = task_add_root(*get_player(2)->task_manager, record);
    ASSERT_NE(hunt, nullptr);
    for (TASK_STATE state : {TASK_STATE::QUEUED, TASK_STATE::ASSIGNED, TASK_STATE::RUNNING}) {
        // The state is written straight onto the stored task, so the lookup has to judge by the
        // current state and not by how the task got there.
        hunt->state = state;
        EXPECT_EQ(find_active_hunt_task_for_target(50), hunt) << enum_member_name(state);
    }
    // The hunt is still RUNNING here, so a null answer is due to the target alone; 0 must not
    // match either.
    EXPECT_EQ(find_active_hunt_task_for_target(51), nullptr);
    EXPECT_EQ(find_active_hunt_task_for_target(0), nullptr);
    // The finished hunt is still in storage, yet it must no longer block a new hunt of the same
    // animal.
    for (TASK_STATE state : {TASK_STATE::COMPLETED, TASK_STATE::CANCELLED}) {
        hunt->state = state;
        EXPECT_EQ(find_active_hunt_task_for_target(50), nullptr) << enum_member_name(state);
    }
}

}  // namespace
}  // namespace behaviour_tests

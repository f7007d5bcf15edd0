// The haul leaves: what the pickup takes, where each drop puts the goods and what a building
// site consumes, and the exact line of every failure that reports one.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/item/berry.h"
#include "game/outbox.h"
#include "game/server/database.h"
#include "game/server/server.h"
#include "tests/game/behaviour/haul_world.h"
#include "tests/support/connected_world.h"

namespace behaviour_tests {
namespace {

// Haul leaves are checked here from a table: an entry builds a situation, one parameterised test
// ticks the pickup or drop leaf once, then compares the result, the exact warnings and the world
// left behind. The ids that arrange stores in the fixture are what the entry's later callbacks use
// to find the goods and the building again. Hauling is declared early because HaulCase names it in
// its callbacks, while Hauling itself derives from a template over HaulCase. A second fixture
// repeats one site delivery with a database connected and follows it to the checkpoint line and
// the dirty queue.
class Hauling;

// One haul situation: `arrange` builds it and gives the unit its task, the leaf is ticked once,
// and the warnings it logs must be exactly those `warnings` names; `check` looks at the world.
struct HaulCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold no
    // spaces or punctuation.
    const char* name;
    NodeKind leaf;
    // Must return the task; a null one stops the test before the tick.
    std::function<Task*(Hauling&)> arrange;
    BehaviourReturnType result;
    // A function, not a list, because the lines contain task and stack ids that exist only once
    // arrange has run. It is called without a null check, so silent cases pass `none`.
    std::function<std::vector<std::string>(Hauling&, Task*)> warnings;
    // May be null when the result and the warnings say it all.
    std::function<void(Hauling&, Task*)> check;
};

// The fields are public because the table's lambdas stand outside the class. They capture nothing,
// so whatever one callback must tell the next goes through these fields.
class Hauling : public HaulWorld, public ::testing::WithParamInterface<HaulCase> {
public:
    item_id stack = 0;      // the case's goods
    item_id other = 0;      // anything else the case needs
    block_id block = 0;     // its site or workshop
    stockpile_id pile = 0;  // its stockpile
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const HaulCase& c, std::ostream* out) { *out << c.name; }

using Warnings = std::vector<std::string>;
Warnings none(Hauling&, Task*) { return {}; }

constexpr world_tile SITE{8, 8};
// Where the site cases expect leftover logs to land: a tile diagonal to the site, not the site
// itself.
constexpr world_tile BESIDE_SITE{9, 9};
constexpr world_tile BENCH{12, 4};

// One log row per amount, in the order given, since the drop fills rows in order.
std::vector<NeededMaterial> logs(std::initializer_list<s32> amounts) {
    std::vector<NeededMaterial> rows;
    for (s32 amount : amounts) rows.push_back({type_of<Log>(), amount});
    return rows;
}

// Looks the site up again through its chunk and reads what row i still needs. The case must have
// put a site at SITE and its id in w.block.
s32 row(Hauling& w, size_t i) { return get_block_from_chunk(SITE, w.block)->needed_materials[i].amount; }

const HaulCase CASES[] = {
    {"PickupTakesTheClaimedStackIntoTheUnit", NodeKind::ItemPickupNode,
     [](Hauling& w) -> Task* {
         w.stack = w.world_stack(type_of<Log>(), 5, {6, 5});
         // Stockpile 0 is not created here, and the pickup is still expected to succeed: the
         // destination matters at the drop.
         return w.stockpile_haul(w.stack, 0, {20, 20});
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         // Entity 10 is the hauling unit.
         EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10));
         EXPECT_EQ(Hauling::pos_of(w.stack), world_tile(5, 5));  // the carrier's tile
         // The claim outlasts the pickup; the drop is what releases it.
         EXPECT_TRUE(has_flag(Hauling::stack_copy(w.stack).state, ITEM_STATE::RESERVED));
     }},
    {"PickupWithOnlyItsToolInHandStillTakesTheGoods", NodeKind::ItemPickupNode,
     [](Hauling& w) -> Task* {
         w.other = w.carried_stack(type_of<Axe>(), 1);
         // Equipping the axe is what keeps it from counting as cargo. The berries in the silent
         // failure case below are carried without being equipped, and there the pickup refuses.
         w.unit->equipped_tool_id = w.other;
         w.stack = w.world_stack(type_of<Log>(), 5);
         return w.buildsite_haul(w.stack, 500, SITE);
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) { EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10)); }},
    {"PickupOfAMissingStackFails", NodeKind::ItemPickupNode,
     [](Hauling& w) -> Task* { return w.craft_haul(999, 600, BENCH, type_of<Log>(), 5); },
     BehaviourReturnType::FAILURE,
     [](Hauling&, Task* t) {
         return Warnings{format("haul.pickup failed: missing stack task=% stack=999 type=CraftHaulTask", t->id)};
     },
     nullptr},
    {"PickupByAUnitAlreadyCarryingFailsSilently", NodeKind::ItemPickupNode,
     [](Hauling& w) -> Task* {
         // Two berries in hand that are not the equipped tool make the unit a carrier already, so
         // the leaf fails without a warning.
         w.other = w.carried_stack(type_of<Berry>(), 2);
         w.stack = w.world_stack(type_of<Log>(), 5);
         return w.stockpile_haul(w.stack, 0, {20, 20});
     },
     BehaviourReturnType::FAILURE, none,
     [](Hauling& w, Task*) { EXPECT_EQ(Hauling::owner_of(w.stack).kind, OWNER_KIND::CHUNK_GROUP); }},
    {"PickupForABuildFails", NodeKind::ItemPickupNode,
     [](Hauling& w) -> Task* {
         // A build task names no goods to fetch, so the leaf fails without logging, even though
         // the task is properly assigned.
         BuildTask* task = w.queue_root<BuildTask>(SITE);
         w.assign(task, w.unit);
         return task;
     },
     BehaviourReturnType::FAILURE, none, nullptr},

    {"StockpileDropFillsTheSlotOfItsTile", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         // The second corner is exclusive: {10, 10} to {12, 12} covers 2 by 2 tiles, which gives
         // the four slots checked below.
         w.pile = w.stockpile({10, 10}, {12, 12}).id;
         w.stack = w.carried_stack(type_of<Log>(), 5);
         return w.stockpile_haul(w.stack, w.pile, {11, 10});
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         EXPECT_EQ(Hauling::owner_of(w.stack), make_stockpile_owner(w.pile));
         Stockpile* pile = get_stockpile(w.pile);
         ASSERT_EQ(pile->item_slots.slots.size(), 4u);
         // Slots run along x first. Tile (11, 10) is one step east of the corner in the first row,
         // so its index is 1 + 2 * 0 = 1.
         EXPECT_EQ(pile->item_slots.slots[1].stack_id, w.stack);
         EXPECT_EQ(pile->item_slots.slots[1].pos, world_tile(11, 10));
         // Counts occupied slots, not items: five logs in one stack make 1.
         EXPECT_EQ(pile->current, 1);
         ItemStack after = Hauling::stack_copy(w.stack);
         EXPECT_FALSE(has_flag(after.state, ITEM_STATE::RESERVED));
         EXPECT_EQ(after.count, 5);
     }},
    {"StockpileDropOfAStackThatIsNoLogFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.pile = w.stockpile({10, 10}, {12, 12}).id;
         // The stockpile and the tile are valid, so the berries are the sole reason to fail.
         w.stack = w.carried_stack(type_of<Berry>(), 5);
         return w.stockpile_haul(w.stack, w.pile, {11, 10});
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{format("stockpile.drop failed: invalid stack task=% stack=% expected=Log got=Berry", t->id,
                                w.stack)};
     },
     [](Hauling& w, Task*) { EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10)); }},
    {"StockpileDropOfAMissingStackNamesEmpty", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.pile = w.stockpile({10, 10}, {12, 12}).id;
         // No stack has id 999. The drop reports this with the same line as a wrong type, giving
         // Empty as the type it got.
         return w.stockpile_haul(999, w.pile, {11, 10});
     },
     BehaviourReturnType::FAILURE,
     [](Hauling&, Task* t) {
         return Warnings{format("stockpile.drop failed: invalid stack task=% stack=999 expected=Log got=Empty", t->id)};
     },
     nullptr},
    {"StockpileDropWithoutItsStockpileFailsAfterReleasingTheClaim", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 5);
         // Stockpile 77 does not exist, while the stack itself is a valid one in the unit's hands.
         return w.stockpile_haul(w.stack, 77, {11, 10});
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{
             format("stockpile.drop failed: missing stockpile task=% stockpile=77 stack=%", t->id, w.stack)};
     },
     [](Hauling& w, Task*) {
         // The claim is dropped although the delivery failed, so the logs stay with the unit but
         // are no longer reserved for this haul.
         EXPECT_FALSE(has_flag(Hauling::stack_copy(w.stack).state, ITEM_STATE::RESERVED));
         EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10));
     }},

    {"SiteNeedingMoreUsesTheWholeStack", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.block = w.site(500, SITE, logs({16}))->id;
         w.stack = w.carried_stack(type_of<Log>(), 10);
         return w.buildsite_haul(w.stack, w.block, SITE);
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         // 16 needed less 10 delivered leaves 6.
         EXPECT_EQ(row(w, 0), 6);
         ItemStack used = Hauling::stack_copy(w.stack);
         // A stack used up whole is flagged, not emptied: RESERVED stays set beside DESTROYED and
         // the count still reads 10. Code that looks at a stack must therefore test DESTROYED and
         // not rely on the count.
         EXPECT_EQ(used.state, ITEM_STATE::DESTROYED | ITEM_STATE::RESERVED);
         EXPECT_EQ(used.count, 10);
         EXPECT_FALSE(used.db_dirty);
         EXPECT_TRUE(get_block_from_chunk(SITE, w.block)->dirty);
         // The destroyed stack no longer counts as cargo, which leaves the unit free for its next
         // haul.
         EXPECT_FALSE(brimlet_has_cargo(w.unit));
     }},
    {"SiteNeedingLessLeavesTheRestBesideIt", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.block = w.site(500, SITE, logs({16}))->id;
         w.stack = w.carried_stack(type_of<Log>(), 20);
         return w.buildsite_haul(w.stack, w.block, SITE);
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         EXPECT_EQ(row(w, 0), 0);
         ItemStack rest = Hauling::stack_copy(w.stack);
         // 20 carried less the 16 the site needed.
         EXPECT_EQ(rest.count, 4);
         // Neither destroyed nor reserved, so the rest can be claimed by another haul.
         EXPECT_EQ(rest.state, ITEM_STATE::NONE);
         EXPECT_EQ(Hauling::owner_of(w.stack), make_chunk_group_owner(1));
         EXPECT_EQ(Hauling::pos_of(w.stack), BESIDE_SITE);
     }},
    {"SiteTakesLogsRowByRowAndPassesOverOtherMaterials", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         // Ten logs against rows of 5 logs, 4 berries and 8 logs: the first row takes 5 and drops
         // to 0, the berry row stays at 4, and the last row takes the other 5 and keeps 3.
         std::vector<NeededMaterial> rows = {{type_of<Log>(), 5}, {type_of<Berry>(), 4}, {type_of<Log>(), 8}};
         w.block = w.site(500, SITE, rows)->id;
         w.stack = w.carried_stack(type_of<Log>(), 10);
         return w.buildsite_haul(w.stack, w.block, SITE);
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         EXPECT_EQ(row(w, 0), 0);
         EXPECT_EQ(row(w, 1), 4);
         EXPECT_EQ(row(w, 2), 3);
         EXPECT_TRUE(has_flag(Hauling::stack_copy(w.stack).state, ITEM_STATE::DESTROYED));
     }},
    {"SiteDropOfAStackThatIsNoLogFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.block = w.site(500, SITE, logs({16}))->id;
         w.stack = w.carried_stack(type_of<Berry>(), 10);
         return w.buildsite_haul(w.stack, w.block, SITE);
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{format("buildsite.drop failed: invalid stack task=% stack=% expected=Log got=Berry", t->id,
                                w.stack)};
     },
     [](Hauling& w, Task*) { EXPECT_EQ(row(w, 0), 16); }},
    {"SiteDropWithoutItsSiteFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 10);
         // No block 501 was created. The warning adds the location, since the site is looked up by
         // tile as well as by id.
         return w.buildsite_haul(w.stack, 501, SITE);
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{format("buildsite.drop failed: missing block task=% block=501 location=% stack=%", t->id,
                                SITE, w.stack)};
     },
     nullptr},

    {"WorkshopDropMovesTheWholeStackWhateverWasAsked", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.block = w.workshop(600, BENCH)->id;
         w.stack = w.carried_stack(type_of<Log>(), 7);
         // The task asks for 5 logs while the unit carries 7; the drop does not split the stack,
         // so the workshop ends up with all 7.
         return w.craft_haul(w.stack, w.block, BENCH, type_of<Log>(), 5);
     },
     BehaviourReturnType::SUCCESS, none,
     [](Hauling& w, Task*) {
         Workshop* bench = get_workshop_from_chunk(BENCH, w.block);
         EXPECT_EQ(Hauling::owner_of(w.stack), make_workshop_owner(600));
         EXPECT_EQ(Hauling::pos_of(w.stack), BENCH);
         // The storage sum and get_item read the shared item pools directly, so their mutex stays
         // held to the end of the callback.
         std::lock_guard lock(item_pools_mutex);
         EXPECT_EQ(sum_items_of_type_in_storage(&bench->item_slots, type_of<Log>()), 7);
         EXPECT_FALSE(has_flag(get_item(w.stack)->state, ITEM_STATE::RESERVED));
         // Both sides of the move changed, the workshop's stock and the unit's cargo, so both must
         // be flagged.
         EXPECT_TRUE(bench->dirty);
         EXPECT_TRUE(w.unit->dirty);
     }},
    {"WorkshopDropWithoutItsWorkshopFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 7);
         return w.craft_haul(w.stack, 601, BENCH, type_of<Log>(), 5);
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{format("craft.drop failed: missing reference task=% workshop=601 stack=% location=%", t->id,
                                w.stack, BENCH)};
     },
     nullptr},
    {"WorkshopDropOfTheWrongKindFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         w.block = w.workshop(600, BENCH)->id;
         w.stack = w.carried_stack(type_of<Berry>(), 7);
         // The task asks for logs while the unit brings berries to an existing workshop, which
         // singles out the type check.
         return w.craft_haul(w.stack, w.block, BENCH, type_of<Log>(), 5);
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{
             format("craft.drop failed: wrong stack type task=% stack=% expected=Log got=Berry", t->id, w.stack)};
     },
     [](Hauling& w, Task*) { EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10)); }},
    {"WorkshopDropWhoseMoveFailsSaysSo", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         // The block location table puts the workshop in another chunk, so its stock is out of
         // reach of the move.
         w.block = w.workshop(600, BENCH)->id;
         register_block_in_chunk(w.block, chunk_key(1, 0));
         w.stack = w.carried_stack(type_of<Log>(), 7);
         return w.craft_haul(w.stack, w.block, BENCH, type_of<Log>(), 5);
     },
     BehaviourReturnType::FAILURE,
     [](Hauling& w, Task* t) {
         return Warnings{
             format("craft.drop failed: stack move failed task=% stack=% workshop=600", t->id, w.stack)};
     },
     [](Hauling& w, Task*) {
         // A failed move must not lose the goods: the unit still holds them, though the claim is
         // already released.
         EXPECT_EQ(Hauling::owner_of(w.stack), make_entity_owner(10));
         EXPECT_FALSE(has_flag(Hauling::stack_copy(w.stack).state, ITEM_STATE::RESERVED));
     }},
    {"DropForABuildFails", NodeKind::ItemDropNode,
     [](Hauling& w) -> Task* {
         BuildTask* task = w.queue_root<BuildTask>(SITE);
         w.assign(task, w.unit);
         return task;
     },
     BehaviourReturnType::FAILURE, none, nullptr},
};

TEST_P(Hauling, OneTick) {
    const HaulCase& c = GetParam();
    // Runs before the log capture begins, so lines logged while building the situation cannot
    // count as the leaf's warnings.
    Task* task = c.arrange(*this);
    ASSERT_NE(task, nullptr);
    LogCapture log;
    EXPECT_EQ(tick(c.leaf), c.result);
    // Compares the whole list in order, so an additional warning fails the case just as a missing
    // one does.
    EXPECT_EQ(log.warnings(), c.warnings(*this, task));
    // Without a database nothing is written or queued for writing.
    EXPECT_EQ(log.count_starting("task.block_checkpoint"), 0);
    {
        // The inner scope gives the mutex back before check runs, so the callback does not run
        // with the dirty queue locked.
        std::lock_guard lock(dirty_queue_mutex);
        // Holds for the site deliveries too: they set the block's dirty flag, yet without a
        // database no block may be queued.
        EXPECT_TRUE(dirty_block_ids.empty());
    }
    if (c.check) c.check(*this, task);
}

// The lambda names each test after its case, so a single case can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, Hauling, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HaulCase>& info) { return std::string(info.param.name); });

// With a database the site is written with its new needs at once and the checkpoint says so.
class HaulingWithDatabase : public HaulWorld {
protected:
    void SetUp() override {
        HaulWorld::SetUp();
        // Connecting here and not in the constructor makes sure the world is set up first.
        connected.emplace();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no delivery runs
        // without a connection.
        ASSERT_TRUE(connected->ok()) << connected->error();
    }
    void TearDown() override {
        // Reverse order of SetUp: the connection goes while the world it belongs to still exists.
        connected.reset();
        HaulWorld::TearDown();
    }
    std::optional<test_support::ConnectedWorld> connected;
};

TEST_F(HaulingWithDatabase, SiteDeliveryWritesTheSiteAndLogsTheCheckpoint) {
    Wall* wall = site(500, SITE, logs({16}));
    item_id logs_id = carried_stack(type_of<Log>(), 10);
    BuildsiteHaulTask* task = buildsite_haul(logs_id, 500, SITE);
    LogCapture log;
    EXPECT_EQ(tick(NodeKind::ItemDropNode), BehaviourReturnType::SUCCESS);
    // The state is still BUILDING and the progress 0: a delivery changes the needs and does no
    // building work. Exactly one such line may appear.
    EXPECT_EQ(log.count(format("task.block_checkpoint task=% block=500 type=Wall state=% progress=0 reason=materials",
                               task->id, BLOCK_STATE::BUILDING)),
              1)
        << log.dump();
    EXPECT_EQ(wall->needed_materials[0].amount, 6);
    // The row goes with the frame flush: the site is flagged and queued for it.
    EXPECT_TRUE(wall->persist_dirty);
    std::lock_guard lock(dirty_queue_mutex);
    // The site is queued once, with no duplicate entry and no other block beside it.
    EXPECT_EQ(dirty_block_ids, std::vector<block_id>{block_id(500)});
}

}  // namespace
}  // namespace behaviour_tests

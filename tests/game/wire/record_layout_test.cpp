// The wire form of every networked record: sizes, the elements a reader takes one bounded read
// at a time (which decide what a truncated read keeps), class bytes and golden bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "game/replication_packets.h"
#include "tests/engine/protocol/wire_test_support.h"
#include "tests/game/wire/record_fill.h"
#include "tests/game/wire/wire_classes.h"

using namespace wire_test;

namespace {

// Opens a temporary storage scope around each test.
class RecordLayout : public ::testing::Test {
protected:
    TempStorageScope temp_;
};

// Joins the part to itself the given number of times, and gives an empty string for zero.
std::string repeat(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// In these strings C is a class byte, a number is that many bytes taken in one read, S is a string
// and A an array, both led by an 8-byte length. For a block: 2 class bytes, 37 for id, owner,
// tile, health and state, eight materials of 1 + 4, and 4 for the build progress, 83 in all.
const std::string block_elements = "C C 37" + repeat(" C 4", 8) + " 4";
const std::string entity_elements = "C C 45";
// The nines cross from one capability into the next: the 8 bytes of multiplier and power are read
// together with the following capability's action byte. The total is still one count byte and four
// capabilities of 9.
const std::string item_elements = "C C 1 1 9 9 9 8";
// The 33 bytes are four 8-byte ids and the state; the array is the children and the 16 bytes are
// the location. With no children this makes 2 + 33 + 8 + 16 = 59.
const std::string task_elements = "C C 33 A 16";

// A fixed class has the same size whatever its values are, so a default record and a randomly
// filled one must both encode to the size in the table.
TEST_F(RecordLayout, FixedClassesHaveTheirSizeAndElements) {
    const std::map<std::string_view, std::pair<size_t, std::string>> expected = {
        {"Object", {1, "C"}},
        {"Block", {83, block_elements}},
        {"Bed", {83, block_elements}},
        {"Door", {83, block_elements}},
        {"Exchange", {83, block_elements}},
        {"Wall", {83, block_elements}},
        {"Tree", {91, block_elements + " 8"}},
        {"IronOre", {91, block_elements + " 8"}},
        {"Bush", {96, block_elements + " 1 12"}},
        {"Wheat", {88, block_elements + " 1 4"}},
        {"Entity", {47, entity_elements}},
        {"Cow", {64, entity_elements + " 9 8"}},
        {"Pig", {64, entity_elements + " 9 8"}},
        {"Brimlet", {98, entity_elements + " 33 9 9"}},
        {"Item", {39, item_elements}},
        {"Berry", {39, item_elements}},
        {"Gold", {39, item_elements}},
        {"ItemBed", {39, item_elements}},
        {"ItemWheat", {39, item_elements}},
        {"Log", {39, item_elements}},
        {"Axe", {39, item_elements}},
        {"IronOreItem", {39, item_elements}},
        {"Pickaxe", {39, item_elements}},
        {"RawMeat", {39, item_elements}},
        {"ItemStack", {27, "C 16 C 9"}},
        {"ItemSlot", {42, "1 41"}},
        {"Transaction", {58, "C 24 C 32"}},
        {"CraftOrder", {16, "C 10 C 4"}},
        {"Order", {43, "C C 8 C 32"}},
        {"AskOrder", {51, "C C 8 C 40"}},
        {"BidOrder", {51, "C C 8 C 40"}},
    };
    FixedClasses::each([&]<class R>() {
        SCOPED_TRACE(class_name<R>());
        auto it = expected.find(class_name<R>());
        // ASSERT returns from the lambda alone, so a class without a row fails here and the
        // remaining classes are still checked.
        ASSERT_NE(it, expected.end());
        // Checked at compile time: giving one of these classes a string or a dynamic array stops
        // the build.
        static_assert(has_fixed_wire_size<R>());
        EXPECT_EQ(wire_min_size<R>(), it->second.first);
        EXPECT_EQ(encode(R{}).size(), it->second.first);
        EXPECT_EQ(encode(random_record<R>(7)).size(), it->second.first);
        EXPECT_EQ(wire_elements<R>(), it->second.second);
    });
}

// The sizes here are a fixed part plus what the strings and arrays hold: the bytes of the text, 8
// bytes per id and 16 per craft order.
TEST_F(RecordLayout, VariableClassesGrowWithTheirStringsAndArrays) {
    // Bytes after the task header, and what each kind's own members read as.
    const std::map<std::string_view, std::pair<size_t, std::string>> task_kinds = {
        {"Task", {0, ""}},
        {"BuildTask", {8, " 8"}},
        {"BuildsiteHaulTask", {18, " 2 16"}},
        {"CraftHaulTask", {23, " 1 8 C 5 8"}},
        {"CraftTask", {17, " 16 C"}},
        {"ExchangeDepositTask", {33, " 1 16 S 8"}},
        {"ExchangeWithdrawTask", {24, " 8 S 8"}},
        {"GatherTask", {8, " 8"}},
        {"HuntTask", {8, " 8"}},
        {"ReapTask", {8, " 8"}},
        {"SowTask", {8, " 8"}},
        {"StockpileHaulTask", {17, " 1 16"}},
        {"WalkTask", {0, ""}},
        {"WoodCutTask", {8, " 8"}},
        {"MineOreTask", {8, " 8"}},
    };
    VariableClasses::each([&]<class R>() {
        // The filter also lets Task itself through. Player and Workshop are checked separately
        // below, because they do not start with the task header.
        if constexpr (std::is_base_of_v<Task, R>) {
            SCOPED_TRACE(class_name<R>());
            auto it = task_kinds.find(class_name<R>());
            ASSERT_NE(it, task_kinds.end());
            EXPECT_EQ(wire_elements<R>(), task_elements + it->second.second);
            for (size_t children : {0, 3}) {
                R task;
                task.children.assign(children, task_id(5));
                size_t name_length = 0;
                // Task kinds without an item_type_name skip this block at compile time, and their
                // name length stays 0.
                if constexpr (requires { task.item_type_name; }) {
                    task.item_type_name = children ? "Berry" : "";
                    name_length = task.item_type_name.size();
                }
                // An ExchangeDepositTask with three children and the name Berry takes 59 + 8 * 3 +
                // 33 + 5 = 121 bytes.
                EXPECT_EQ(encode(task).size(), 59 + 8 * children + it->second.first + name_length);
            }
        }
    });

    EXPECT_EQ(wire_elements<Player>(), "C 8 S 12 A 1");
    struct PlayerCase {
        const char* name;
        size_t units;
    };
    // The last case gives 38 + 5 + 8 * 2 = 59 bytes. The 38 already include the 8-byte lengths of
    // the name and of the unit list.
    for (PlayerCase c : {PlayerCase{"", 0}, PlayerCase{"abc", 0}, PlayerCase{"abcde", 2}}) {
        Player player;
        player.username = c.name;
        player.selected_brimlets.assign(c.units, entity_id(1));
        EXPECT_EQ(encode(player).size(), 38 + player.username.size() + 8 * c.units) << c.name;
    }

    EXPECT_EQ(wire_elements<Workshop>(), block_elements + " 2 A 1 4");
    for (size_t orders : {0, 1, 3}) {
        Workshop workshop;
        workshop.orders.resize(orders);
        // An empty workshop is a block of 83 bytes plus 2 + 8 + 1 + 4 of its own, 98 in all.
        EXPECT_EQ(encode(workshop).size(), 98 + 16 * orders);
    }
}

// Sizes alone would not notice two swapped members of equal width, so the ids here differ from
// each other and the full byte string is compared. Integers travel lowest byte first.
TEST_F(RecordLayout, TaskGoldenBytes) {
    WalkTask walk;
    walk.id = 0x21;
    walk.owner_id = 0x22;
    walk.parent_id = 0x23;
    walk.assigned_brimlet_id = 0x24;
    walk.state = TASK_STATE::RUNNING;
    walk.children = {5, 6};
    walk.location = {-1, 2};
    walk.claimed_tool_id = 99;  // not on the wire
    walk.dirty = true;
    EXPECT_EQ(hex(encode(walk)),
              "09 0c "                                    // Task, WalkTask
              "21 00 00 00 00 00 00 00 22 00 00 00 00 00 00 00 "  // id, owner_id
              "23 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00 "  // parent_id, assigned_brimlet_id
              "03 "                                       // state
              "02 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 "  // children
              "ff ff ff ff ff ff ff ff 02 00 00 00 00 00 00 00");                        // location

    BuildsiteHaulTask haul;
    haul.haul_state = HAUL_STATE::HAULING;
    haul.has_found_item = true;
    haul.itemid = 0x0102;
    haul.blockid = 0x0304;
    const Bytes bytes = encode(haul);
    ASSERT_EQ(bytes.size(), 77u);
    // The two bytes lie side by side on the wire although padding follows them in memory.
    EXPECT_EQ(hex(Bytes(bytes.begin() + 59, bytes.end())),
              "02 01 02 01 00 00 00 00 00 00 04 03 00 00 00 00 00 00");

    MineOreTask mine;
    // The 59 bytes of the task header and 8 of its own. The children below sit inside the header,
    // so they push a kind's own members back by 8 bytes each.
    EXPECT_EQ(encode(mine).size(), 67u);
    mine.children = {1, 2, 3};
    const Bytes with_children = encode(mine);
    EXPECT_EQ(with_children.size(), 67u + 24);
    EXPECT_EQ(with_children[1], 14);  // MineOreTask is the last task kind

    ExchangeWithdrawTask withdraw;
    withdraw.amount = 4;
    const Bytes w = encode(withdraw);
    // Starts at 67, after the header and the first 8-byte member. What follows is the zero length
    // of the empty name and then the amount.
    EXPECT_EQ(hex(Bytes(w.begin() + 67, w.end())), "00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00");
}

// Floats travel as their IEEE bits, lowest byte first: 1.0f is 0x3f800000 and appears as 00 00 80
// 3f.
TEST_F(RecordLayout, EntityGoldenBytes) {
    Cow cow;
    cow.id = 0x0A;
    cow.owner_id = 0x0B;
    cow.p = world_pos(1.0f, 2.0f);
    cow.v = v2(0, -1.0f);
    cow.a = v2(0.5f, 0);
    cow.health = 100;
    cow.lifecycle_state = ENTITY_STATE::NONE;
    cow.target_p = world_pos(3.0f, 4.0f);
    cow.state = COW_STATE::EATING;
    cow.eatingspeed = 1.0f;
    cow.eatingtimer = 5.0f;
    cow.wander_think_timer = 9;  // not on the wire
    // The path holds an entry, yet the expected bytes end with eatingtimer: the path is not sent,
    // so the cow keeps its fixed size of 64.
    cow.path.push_back({1, 1});
    EXPECT_EQ(hex(encode(cow)),
              "03 01 "                                            // Entity, Cow
              "0a 00 00 00 00 00 00 00 0b 00 00 00 00 00 00 00 "  // id, owner_id
              "00 00 80 3f 00 00 00 40 00 00 00 00 00 00 80 bf "  // p, v
              "00 00 00 3f 00 00 00 00 64 00 00 00 01 "           // a, health, lifecycle_state
              "00 00 40 40 00 00 80 40 03 "                       // target_p, state
              "00 00 80 3f 00 00 a0 40");                         // eatingspeed, eatingtimer
}

TEST_F(RecordLayout, BlockAndItemGoldenBytes) {
    Bed bed;
    bed.id = 1;
    bed.pos = {3, 4};
    bed.needed_materials[2].amount = 7;  // no material: byte 0, the amount still travels
    bed.build_progress = 0.25f;
    const Bytes b = encode(bed);
    ASSERT_EQ(b.size(), 83u);
    EXPECT_EQ(b[0], 1);  // Block
    EXPECT_EQ(b[1], 1);  // Bed
    // Eight materials of 5 bytes, a class byte and an amount. The third one's amount starts at 2 *
    // 5 + 1 = 11, which is byte 50 of the record.
    Bytes materials(40, 0);
    materials[2 * 5 + 1] = 7;
    EXPECT_EQ(hex(Bytes(b.begin() + 39, b.begin() + 79)), hex(materials));
    EXPECT_EQ(hex(Bytes(b.begin() + 79, b.end())), "00 00 80 3e");

    IronOre ore;
    ore.needed_materials[0] = {type_of<Log>(), 16};
    const Bytes o = encode(ore);
    EXPECT_EQ(o[1], 9);   // IronOre is the ninth block kind
    EXPECT_EQ(o[39], 5);  // Log
    // These are the ore's own 8 bytes, behind the 83 that all blocks share.
    EXPECT_EQ(hex(Bytes(o.end() - 8, o.end())), "04 00 00 00 00 00 00 00");

    Axe axe;
    EXPECT_EQ(hex(encode(axe)),
              "04 06 01 "                    // Item, Axe, capability_count
              "01 00 00 00 40 01 00 00 00 "  // woodcutting x2, power 1
              "00 00 00 80 3f 00 00 00 00 "  // the three unused capabilities travel too
              "00 00 00 80 3f 00 00 00 00 "
              "00 00 00 80 3f 00 00 00 00");
}

TEST_F(RecordLayout, ItemSlotGoldenBytesAndTruncation) {
    ItemSlot slot;
    slot.owner = make_exchange_owner(0x1122);
    slot.pos = {7, -2};
    slot.index = 3;
    slot.stack_id = 0x99;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    // Neither pool member travels: the expected bytes end with the state, and the slot that is
    // read back keeps its default pool_index.
    slot.pool_id = 12;
    slot.pool_index = 4;
    const Bytes bytes = encode(slot);
    EXPECT_EQ(hex(bytes),
              "05 22 11 00 00 00 00 00 00 07 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff "
              "03 00 00 00 00 00 00 00 99 00 00 00 00 00 00 00 04");
    // The hand-written codec and the one the member table gives agree.
    Packet generic;
    // Naming the template argument selects the generic writer instead of the overload for this
    // record. Both must give the same bytes, or the format would depend on which one a caller
    // reaches.
    packet_write<ItemSlot>(generic, slot);
    EXPECT_EQ(bytes_of(generic), bytes);

    ItemSlot back;
    Packet whole = reader_over(bytes);
    ASSERT_TRUE(packet_read(whole, &back));
    EXPECT_EQ(back.owner, slot.owner);
    EXPECT_EQ(back.stack_id, slot.stack_id);
    EXPECT_EQ(back.pool_index, -1);  // not on the wire

    ItemSlot cut;
    // A slot is read as 1 byte and then 41. With 41 of the 42 bytes the owner's kind is read and
    // stored, but the second read finds just 40 bytes and fails, so the key and the stack id stay
    // 0 and the cursor stops at 1.
    Packet short_packet = reader_over(bytes, 41);
    EXPECT_FALSE(packet_read(short_packet, &cut));
    EXPECT_EQ(cut.owner.kind, OWNER_KIND::EXCHANGE);
    EXPECT_EQ(cut.owner.key, 0u);
    EXPECT_EQ(cut.stack_id, 0u);
    EXPECT_EQ(short_packet.cursor, 1);

    ItemSlot nothing;
    Packet empty = reader_over(bytes, 0);
    EXPECT_FALSE(packet_read(empty, &nothing));
    EXPECT_EQ(nothing.owner.kind, OWNER_KIND::NONE);
}

// Writing a class that the family does not number gives 0. Reading 0, or a number past the
// family's end, gives Empty and still succeeds, so an unknown class byte does not break off the
// rest of a record.
TEST_F(RecordLayout, ClassBytesPerFamily) {
    struct Case {
        ClassFamily family;
        Type type;
        u8 byte;
    };
    const Case written[] = {
        {ClassFamily::OBJECT, type_of<Block>(), 1},    {ClassFamily::OBJECT, type_of<Transaction>(), 10},
        {ClassFamily::BLOCK, type_of<IronOre>(), 9},   {ClassFamily::BLOCK, type_of<Workshop>(), 8},
        {ClassFamily::ENTITY, type_of<Brimlet>(), 2},  {ClassFamily::ITEM, type_of<RawMeat>(), 9},
        {ClassFamily::TASK, type_of<MineOreTask>(), 14}, {ClassFamily::ORDER, type_of<AskOrder>(), 1},
        {ClassFamily::ORDER, type_of<BidOrder>(), 2},  {ClassFamily::ITEM, type_of<Tree>(), 0},
        {ClassFamily::OBJECT, type_of<Bed>(), 0},      {ClassFamily::ITEM, type_of<Empty>(), 0},
        {ClassFamily::BLOCK, Type{}, 0},
    };
    for (const Case& c : written) {
        Packet packet;
        packet_write_class_byte(packet, c.family, c.type);
        ASSERT_EQ(packet.count, 1);
        EXPECT_EQ(packet.data[0], c.byte) << c.type.name();
    }

    // Blocks end at 9, so 10 reads as Empty, and so do 15 for tasks and 3 for orders. A null Type,
    // written as 0, therefore comes back as Empty and not as null.
    const Case read[] = {
        {ClassFamily::BLOCK, type_of<IronOre>(), 9},  {ClassFamily::BLOCK, type_of<Empty>(), 10},
        {ClassFamily::TASK, type_of<MineOreTask>(), 14}, {ClassFamily::TASK, type_of<Empty>(), 15},
        {ClassFamily::ORDER, type_of<Empty>(), 3},    {ClassFamily::ENTITY, type_of<Brimlet>(), 2},
        {ClassFamily::OBJECT, type_of<Empty>(), 0},   {ClassFamily::OBJECT, type_of<Empty>(), 11},
        {ClassFamily::OBJECT, type_of<Player>(), 7},  {ClassFamily::ITEM, type_of<Empty>(), 255},
    };
    for (const Case& c : read) {
        const Bytes bytes = {c.byte};
        Packet packet = reader_over(bytes);
        Type type;
        ASSERT_TRUE(packet_read_class_byte(packet, c.family, &type));
        EXPECT_EQ(type, c.type) << int(c.byte);
        EXPECT_EQ(packet.cursor, 1);
    }

    // Inside a record: a block class in an item member travels as 0.
    ItemStack stack;
    stack.item_type = type_of<Tree>();
    // The item class sits at byte 17, after the object's class byte and 16 plain bytes.
    EXPECT_EQ(encode(stack)[17], 0);
}

TEST_F(RecordLayout, ReplicationHeader) {
    Packet packet;
    // The header is three bytes: the message's own number, the replication type and the object
    // type. Task is 9 here, the same number that a task record carries as its first class byte.
    packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TASK);
    EXPECT_EQ(hex(bytes_of(packet)), "04 01 09");
    EXPECT_EQ(packet.count, 3);
    Packet none;
    // NONE is written as zeros rather than left out, so the header stays three bytes long.
    packet_begin_replication(none, REPLICATION_TYPE::NONE, OBJECT_TYPE::NONE);
    EXPECT_EQ(hex(bytes_of(none)), "04 00 00");
}

}  // namespace

// Reading records back: round trips of every class, what a truncated read keeps, members that
// are not on the wire, and records that follow one another.
#include <gtest/gtest.h>

#include "tests/engine/protocol/wire_test_support.h"
#include "tests/game/wire/record_fill.h"
#include "tests/game/wire/wire_classes.h"

using namespace wire_test;

namespace {

class RecordReading : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so this scope opens before a test body and
    // closes after it.
    TempStorageScope temp_;
};

// Members that are not on the wire are not compared, because both sides of the last check are
// encodings. A failed ASSERT leaves only this helper, so the caller goes on to the next seed.
template <class R>
void check_round_trip(u64 seed) {
    const R original = random_record<R>(seed);
    const Bytes bytes = encode(original);
    R back;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_FALSE(packet.failed);
    // A reader that stopped early could still return true, so the cursor must also stand at the
    // end of the bytes.
    EXPECT_EQ(packet.cursor, packet.capacity);
    // Every wire member came back bit for bit: the encodings agree.
    EXPECT_EQ(hex(encode(back)), hex(bytes));
}

TEST_F(RecordReading, EveryClassRoundTrips) {
    // The lambda takes the class as its only template argument because `each` calls
    // `operator()<R>()` with no values; the trace then tells which class failed.
    auto each = [&]<class R>() {
        SCOPED_TRACE(class_name<R>());
        for (u64 seed = 1; seed <= 20; ++seed) check_round_trip<R>(seed);
    };
    FixedClasses::each(each);
    VariableClasses::each(each);
}

TEST_F(RecordReading, TruncatedRecordsKeepWholeElementsOnly) {
    FixedClasses::each([&]<class R>() {
        SCOPED_TRACE(class_name<R>());
        check_truncations(random_record<R>(11), random_record<R>(12));
    });
}

// The two eating floats are the last 8 bytes, offsets 56 to 63, and are read as one run. Cut at
// 63, the run has 7 bytes left: enough for one float but not for both, so neither is stored and
// the cursor stays at 56.
TEST_F(RecordReading, CowOneByteShort) {
    Cow cow = random_record<Cow>(3);
    const Bytes bytes = encode(cow);
    ASSERT_EQ(bytes.size(), 64u);

    Cow whole;
    Packet full = reader_over(bytes);
    ASSERT_TRUE(packet_read(full, &whole));
    EXPECT_EQ(full.cursor, full.capacity);

    Cow cut;
    // Values set by hand make a partial store visible; the members before the run must change
    // while these two must not.
    cut.eatingspeed = 42.0f;
    cut.eatingtimer = 43.0f;
    Packet packet = reader_over(bytes, 63);
    EXPECT_FALSE(packet_read(packet, &cut));
    EXPECT_TRUE(packet.failed);
    EXPECT_EQ(packet.cursor, 56);  // four bytes of the last run were there, none was stored
    EXPECT_EQ(cut.entity_type, cow.entity_type);
    EXPECT_EQ(cut.id, cow.id);
    EXPECT_EQ(cut.lifecycle_state, cow.lifecycle_state);
    EXPECT_EQ(cut.state, cow.state);
    EXPECT_EQ(cut.eatingspeed, 42.0f);
    EXPECT_EQ(cut.eatingtimer, 43.0f);

    // The packet stays failed: nothing more is read from it.
    Cow after;
    after.id = 5;
    EXPECT_FALSE(packet_read(packet, &after));
    EXPECT_EQ(after.id, 5u);
    EXPECT_EQ(packet.cursor, 56);
}

// The two type bytes are read on their own, and the three ids, the assigned brimlet and the state
// follow as one run from offset 2. The cut leaves 20 bytes of that run, yet none of the five
// members is stored and the cursor stays at 2.
TEST_F(RecordReading, TaskRunCutShort) {
    HuntTask task = random_record<HuntTask>(4);
    const Bytes bytes = encode(task);
    HuntTask cut;
    cut.id = 1, cut.owner_id = 2, cut.parent_id = 3, cut.assigned_brimlet_id = 4;
    cut.state = TASK_STATE::QUEUED;
    Packet packet = reader_over(bytes, 2 + 20);
    EXPECT_FALSE(packet_read(packet, &cut));
    EXPECT_EQ(cut.object_type, task.object_type);
    EXPECT_EQ(cut.task_type, task.task_type);
    EXPECT_EQ(cut.id, 1u);
    EXPECT_EQ(cut.owner_id, 2u);
    EXPECT_EQ(cut.parent_id, 3u);
    EXPECT_EQ(cut.assigned_brimlet_id, 4u);
    EXPECT_EQ(cut.state, TASK_STATE::QUEUED);
    EXPECT_EQ(packet.cursor, 2);
}

// Every proper prefix must fail, from no bytes at all to one byte short. The cursor may stop
// anywhere up to the cut but not past it; which members were kept is checked by the tests with
// fixed offsets.
TEST_F(RecordReading, VariableRecordsCutAnywhereFailInsideTheBytes) {
    VariableClasses::each([&]<class R>() {
        SCOPED_TRACE(class_name<R>());
        const Bytes bytes = encode(random_record<R>(5));
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            R record;
            Packet packet = reader_over(bytes, cut);
            EXPECT_FALSE(packet_read(packet, &record)) << cut;
            EXPECT_TRUE(packet.failed);
            EXPECT_LE(packet.cursor, s64(cut));
        }
    });
}

// The cut leaves the 8-byte count and 5 of the 11 characters. The count is consumed, which puts
// the cursor at 84, but no partial name is kept. The old name is cleared, while `amount`, which
// comes after the string, keeps its 99.
TEST_F(RecordReading, StringCutShortLeavesItEmptyAndTheRestUntouched) {
    ExchangeDepositTask task;
    task.itemid = 7;
    task.item_type_name = "IronOreItem";
    task.amount = 12;
    const Bytes bytes = encode(task);  // 59 + 1 + 16, then the name's count at 76
    ExchangeDepositTask cut;
    cut.item_type_name = "previous";
    cut.amount = 99;
    Packet packet = reader_over(bytes, 76 + 8 + 5);
    EXPECT_FALSE(packet_read(packet, &cut));
    EXPECT_EQ(cut.itemid, 7u);
    EXPECT_EQ(cut.item_type_name, "");
    EXPECT_EQ(cut.amount, 99);
    EXPECT_EQ(packet.cursor, 76 + 8);
}

// Each record is given recognisable local state and then read over with another record's bytes. A
// reader that reset the whole object first would fail here, so reading into a live object must
// touch only wire members.
TEST_F(RecordReading, MembersNotOnTheWireAreLeftAsTheyWere) {
    Brimlet unit;
    int tree = 0;
    // The pointer is only compared and not followed; the local int just supplies a distinct
    // address.
    unit.behaviour = reinterpret_cast<BehaviourNode*>(&tree);
    unit.path = {{1, 2}, {3, 4}};
    unit.dirty = true;
    unit.last_persist_time = 8.5;
    unit.item_slots.slots.resize(2);
    const Bytes bytes = encode(random_record<Brimlet>(6));
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &unit));
    EXPECT_EQ(unit.behaviour, reinterpret_cast<BehaviourNode*>(&tree));
    EXPECT_EQ(unit.path.size(), 2u);
    EXPECT_TRUE(unit.dirty);
    EXPECT_EQ(unit.last_persist_time, 8.5);
    EXPECT_EQ(unit.item_slots.slots.size(), 2u);

    AskOrder ask;
    ask.previous = &ask;
    ask.db_delete = true;
    const Bytes order = encode(random_record<AskOrder>(6));
    Packet order_packet = reader_over(order);
    ASSERT_TRUE(packet_read(order_packet, &ask));
    EXPECT_EQ(ask.previous, &ask);
    EXPECT_TRUE(ask.db_delete);

    Workshop workshop;
    workshop.has_active_recipe = false;
    workshop.active_recipe.input_count = 3;
    workshop.item_slots.slots.resize(1);
    Workshop source = random_record<Workshop>(6);
    // The orders do travel, so the target takes the source's two entries while its recipe and item
    // slots stay as they were.
    source.orders.resize(2);
    const Bytes shop = encode(source);
    Packet shop_packet = reader_over(shop);
    ASSERT_TRUE(packet_read(shop_packet, &workshop));
    EXPECT_EQ(workshop.active_recipe.input_count, 3);
    EXPECT_EQ(workshop.item_slots.slots.size(), 1u);
    EXPECT_EQ(workshop.orders.size(), 2u);

    Player player;
    player.saved_camera_pos = v2(1, 2);
    player.virtual_input.last_char = 'q';
    const Bytes p = encode(random_record<Player>(6));
    Packet player_packet = reader_over(p);
    ASSERT_TRUE(packet_read(player_packet, &player));
    EXPECT_EQ(player.saved_camera_pos, v2(1, 2));
    EXPECT_EQ(player.virtual_input.last_char, 'q');
}

// The class named by the bytes need not match the C++ type being filled: the read succeeds and the
// type members hold what was named. A code outside a member's family becomes Empty instead of
// failing the read, so callers that need a certain class must compare the type themselves.
TEST_F(RecordReading, ReaderStoresWhateverClassTheBytesName) {
    Bytes bytes = encode(random_record<Cow>(8));
    bytes[1] = 3;  // Pig
    Cow cow;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &cow));
    EXPECT_EQ(cow.entity_type, type_of<Pig>());

    bytes[0] = 7;  // Player, in an entity record
    bytes[1] = 0;
    Packet again = reader_over(bytes);
    ASSERT_TRUE(packet_read(again, &cow));
    EXPECT_EQ(cow.object_type, type_of<Player>());
    EXPECT_EQ(cow.entity_type, type_of<Empty>());

    BidOrder bid;
    Bytes order = encode(bid);
    order[1] = 1;   // AskOrder in a bid record
    order[10] = 1;  // Berry
    Packet order_packet = reader_over(order);
    ASSERT_TRUE(packet_read(order_packet, &bid));
    EXPECT_EQ(bid.order_type, type_of<AskOrder>());
    EXPECT_EQ(bid.item_type, type_of<Berry>());
    // Code 3 names no order class, so the order type comes back as Empty and the read still
    // succeeds.
    order[1] = 3;
    Packet third = reader_over(order);
    ASSERT_TRUE(packet_read(third, &bid));
    EXPECT_EQ(bid.order_type, type_of<Empty>());

    Tree tree;
    Bytes block = encode(tree);
    // A row takes 5 bytes, the material code and then the amount with its low byte first. Row 2
    // has its material at 49 and the value 3 at 50. An unknown material empties only that member,
    // and the amount beside it is still read.
    for (int row = 0; row < 8; ++row) {
        block[39 + 5 * row] = 10;  // outside the item family
        block[40 + 5 * row] = u8(row + 1);
    }
    Packet block_packet = reader_over(block);
    ASSERT_TRUE(packet_read(block_packet, &tree));
    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(tree.needed_materials[size_t(row)].material, type_of<Empty>());
        EXPECT_EQ(tree.needed_materials[size_t(row)].amount, row + 1);
    }

    Item item;
    Bytes i = encode(item);
    i[2] = 200;  // capability_count is taken as it comes
    Packet item_packet = reader_over(i);
    ASSERT_TRUE(packet_read(item_packet, &item));
    EXPECT_EQ(item.tool.capability_count, 200);
}

// Each read starts where the last one ended, so records must be read in the order they were
// written. The Brimlet fills offsets 0 to 97 and the Pig 98 to 161; the Workshop, whose size
// depends on its orders, must end exactly at the capacity.
TEST_F(RecordReading, RecordsFollowOneAnotherInOnePacket) {
    Packet packet;
    const Brimlet first = random_record<Brimlet>(1);
    const Pig second = random_record<Pig>(2);
    Workshop third = random_record<Workshop>(3);
    third.orders.resize(2);
    packet_write(packet, first);
    packet_write(packet, second);
    packet_write(packet, third);
    const Bytes bytes = bytes_of(packet);

    Packet reader = reader_over(bytes);
    Brimlet a;
    Pig b;
    Workshop c;
    ASSERT_TRUE(packet_read(reader, &a));
    EXPECT_EQ(reader.cursor, 98);
    ASSERT_TRUE(packet_read(reader, &b));
    EXPECT_EQ(reader.cursor, 98 + 64);
    ASSERT_TRUE(packet_read(reader, &c));
    EXPECT_EQ(reader.cursor, reader.capacity);
    EXPECT_EQ(encode(a), encode(first));
    EXPECT_EQ(encode(b), encode(second));
    EXPECT_EQ(encode(c), encode(third));
}

}  // namespace

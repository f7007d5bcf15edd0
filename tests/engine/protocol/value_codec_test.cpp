/*
 * Fixes the wire format of values and how a reader behaves on short or refused input. The sample
 * records are described once through reflection, and that list gives the order of the bytes and
 * the members left out. The codec splits a record into elements: runs of plain bytes, class bytes,
 * strings and arrays. The tests check that split first, then golden bytes and round trips, then
 * truncation, count limits and reuse of storage. Buffers written here come from the temporary
 * storage scope held by the fixture.
 */
#include "engine/packet_codec.h"

#include <gtest/gtest.h>

#include "tests/engine/protocol/wire_test_support.h"

using namespace wire_test;

namespace {

// A record with a gap after its first byte, as an item owner has.
struct Owner {
    u8 kind = 0;
    u64 key = 0;
};

// The members are arranged so that runs are both joined and broken: by class bytes, by the gap
// inside owner and by the skipped cache. Changing the order or a type changes the plan, the golden
// bytes and the fixed offsets 23 and 36 used below.
struct Sample {
    Type object_type;
    u64 id = 0;
    s32 health = 0;
    u8 state = 0;
    Owner owner;
    bool flag = false;
    f32 speed = 0;
    u64 cache = 0;  // not on the wire
    u64 after = 0;
    Type material;
    u8 tail[3] = {};
};

struct WithContainers {
    Type object_type;
    u64 id = 0;
    std::string name;
    std::vector<u64> ids;
    u8 done = 0;
    Sample* link = nullptr;
};

// A base whose tail padding the compiler may fill with the kind's first member.
struct PadBase {
    Type object_type;
    u64 id = 0;
    u8 flag = 0;
};
struct PadKind : PadBase {
    u8 extra = 0;
    u32 n = 0;
};

struct PlainPair {
    s64 a = 0;
    s64 b = 0;
};
struct PlainWithBool {
    u8 a = 0;
    bool b = false;
};
// Has the same members as PlainPair; only the NoNetworking note on b, given below, stops it from
// being copied as one block.
struct NotPlainNote {
    s64 a = 0;
    s64 b = 0;
};

// Sample classes numbered in the object and item families, for the class bytes.
struct ObjectThree {};
struct ItemFive {};

}  // namespace

// The order of the fields here is the order on the wire. A type_field is sent as one class byte,
// numbered within the family it names, and a NoNetworking field is neither written nor read.
BRIM_REFLECT(Owner, field("kind", &Owner::kind), field("key", &Owner::key))
BRIM_REFLECT(Sample, type_field("object_type", &Sample::object_type, ClassFamily::OBJECT), field("id", &Sample::id),
             field("health", &Sample::health), field("state", &Sample::state), field("owner", &Sample::owner),
             field("flag", &Sample::flag), field("speed", &Sample::speed),
             field("cache", &Sample::cache, NoNetworking | JsonIgnore), field("after", &Sample::after),
             type_field("material", &Sample::material, ClassFamily::ITEM), field("tail", &Sample::tail))
BRIM_REFLECT(WithContainers, type_field("object_type", &WithContainers::object_type, ClassFamily::OBJECT),
             field("id", &WithContainers::id), field("name", &WithContainers::name),
             field("ids", &WithContainers::ids), field("done", &WithContainers::done),
             field("link", &WithContainers::link, NoNetworking))
BRIM_REFLECT(PadBase, type_field("object_type", &PadBase::object_type, ClassFamily::OBJECT),
             field("id", &PadBase::id), field("flag", &PadBase::flag))
BRIM_REFLECT(PadKind, base<PadBase>("base"), field("extra", &PadKind::extra), field("n", &PadKind::n))
BRIM_REFLECT(PlainPair, field("a", &PlainPair::a), field("b", &PlainPair::b))
BRIM_REFLECT(PlainWithBool, field("a", &PlainWithBool::a), field("b", &PlainWithBool::b))
BRIM_REFLECT(NotPlainNote, field("a", &NotPlainNote::a), field("b", &NotPlainNote::b, NoNetworking))
BRIM_REFLECT(ObjectThree)
BRIM_REFLECT(ItemFive)

template <>
struct ClassKind<ObjectThree> {
    static constexpr ClassFamily family = ClassFamily::OBJECT;
    // The class byte on the wire: an encoded sample starts with 03.
    static constexpr u8 kind = 3;
};
template <>
struct ClassKind<ItemFive> {
    static constexpr ClassFamily family = ClassFamily::ITEM;
    // Appears as 05 where the material is written.
    static constexpr u8 kind = 5;
};

namespace {

class ValueCodec : public ::testing::Test {
protected:
    TempStorageScope temp_;
};

// The values make misplaced bytes easy to spot: the id has eight different bytes, the health is
// negative and cache holds a value that must not appear in the output.
Sample make_sample() {
    Sample s;
    s.object_type = type_of<ObjectThree>();
    s.id = 0x0102030405060708;
    s.health = -2;
    s.state = 9;
    s.owner = {4, 0x1122334455667788};
    s.flag = true;
    s.speed = 1.5f;
    s.cache = 77;
    s.after = 0xAA;
    s.material = type_of<ItemFive>();
    s.tail[0] = 1, s.tail[1] = 2, s.tail[2] = 3;
    return s;
}

TEST(PlainRule, GapsNotesClassesAndContainersAreNotPlain) {
    // These checks run at compile time, so a change to the rule stops the build instead of failing
    // a test.
    static_assert(is_plain_type<PlainPair>());
    static_assert(is_plain_type<PlainWithBool>());
    static_assert(is_plain_type<u64[4]>());
    static_assert(is_plain_type<player_id>());
    static_assert(!is_plain_type<Owner>());  // a gap after `kind`
    static_assert(!is_plain_type<NotPlainNote>());
    static_assert(!is_plain_type<Sample>());
    static_assert(!is_plain_type<std::string>());
    static_assert(!is_plain_type<Type>());
    static_assert(!is_plain_type<PadBase>());
    EXPECT_EQ(wire_min_size<PlainPair>(), 16u);
}

TEST(RecordPlan, RunsFollowTheWireLayoutNotTheCompilersLayout) {
    // id..state are one run; the owner's gap splits it; the owner's key and `flag` touch; the
    // note-skipped `cache` separates `speed` from `after`; class bytes stand alone.
    EXPECT_EQ(wire_elements<Sample>(), "C 13 1 9 4 8 C 3");
    EXPECT_EQ(wire_min_size<Sample>(), 40u);
    EXPECT_EQ(wire_elements<WithContainers>(), "C 8 S A 1");
    // S is a string and A an array. Each counts with its 8-byte count alone, since both may be
    // empty, which gives 26 in all.
    EXPECT_EQ(wire_min_size<WithContainers>(), 1u + 8 + 8 + 8 + 1);
    // With the base as an ordinary first member, `extra` starts after the base's padding, so
    // `flag` and `extra` are two elements even where the compiler packs them together.
    EXPECT_EQ(wire_elements<PadKind>(), "C 9 1 4");
}

TEST_F(ValueCodec, RecordGoldenBytesAndRoundTrip) {
    const Sample s = make_sample();
    const Bytes bytes = encode(s);
    // Numbers are little endian: the id 0x0102030405060708 starts with 08, and the health of -2 is
    // fe ff ff ff. The owner's gap is not sent, and the cache value 77 (4d) is missing between
    // speed and after.
    EXPECT_EQ(hex(bytes),
              "03 "                                   // object_type
              "08 07 06 05 04 03 02 01 fe ff ff ff 09 "  // id, health, state
              "04 "                                   // owner.kind
              "88 77 66 55 44 33 22 11 01 "           // owner.key, flag
              "00 00 c0 3f "                          // speed
              "aa 00 00 00 00 00 00 00 "              // after
              "05 01 02 03");                         // material, tail

    Sample back;
    // Differs from both the default 0 and the sender's 77, so the check below can tell an
    // untouched member from a cleared or a received one.
    back.cache = 5;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_EQ(packet.cursor, packet.capacity);
    EXPECT_EQ(back.cache, 5u);  // not on the wire: left as it was
    EXPECT_EQ(back.object_type, family_index_to_type(ClassFamily::OBJECT, 3));
    EXPECT_EQ(back.material, family_index_to_type(ClassFamily::ITEM, 5));
    back.object_type = s.object_type;
    back.material = s.material;
    EXPECT_EQ(encode(back), bytes);
    EXPECT_EQ(back.id, s.id);
    EXPECT_EQ(back.owner.key, s.owner.key);
    EXPECT_EQ(back.speed, 1.5f);
}

TEST_F(ValueCodec, ClassBytesOutsideTheFamilyAreEmptyAndNoFailure) {
    Sample s = make_sample();
    s.object_type = type_of<ItemFive>();  // an item class in the object family member
    s.material = Type{};
    Bytes bytes = encode(s);
    EXPECT_EQ(bytes[0], 0);
    // The material is at offset 36, after 1 + 13 + 1 + 9 + 4 + 8 bytes. An empty Type and a class
    // of the wrong family are both written as 0.
    EXPECT_EQ(bytes[36], 0);

    const Type empty = family_index_to_type(ClassFamily::OBJECT, 0);
    ASSERT_TRUE(empty);  // Empty has a descriptor of its own
    EXPECT_EQ(family_type_to_index(ClassFamily::OBJECT, empty), 0);
    // None of these bytes names an object class other than Empty. Reading goes on after them, as
    // the value of after shows, so an unknown class does not cost the rest of the record.
    for (u8 byte : {u8(0), u8(11), u8(200)}) {
        bytes[0] = byte;
        Sample back;
        Packet packet = reader_over(bytes);
        ASSERT_TRUE(packet_read(packet, &back)) << int(byte);
        EXPECT_EQ(back.object_type, empty);
        EXPECT_EQ(back.after, 0xAAu);
    }
}

TEST_F(ValueCodec, BoolByteIsStoredAsZeroOrOne) {
    Bytes bytes = encode(make_sample());
    // Offset 23 is 1 + 13 + 1 + 8: class byte, first run, owner's kind and owner's key.
    bytes[23] = 7;  // flag
    Sample back;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &back));
    u8 stored = 0xFF;
    // The stored byte is copied out because a comparison through the bool itself would not show
    // reliably whether it holds 1 or 7.
    std::memcpy(&stored, &back.flag, 1);
    EXPECT_EQ(stored, 1);
    bool single = false;
    const Bytes seven = {7};
    Packet one = reader_over(seven);
    ASSERT_TRUE(packet_read(one, &single));
    std::memcpy(&stored, &single, 1);
    EXPECT_EQ(stored, 1);
}

TEST_F(ValueCodec, TruncatedRecordsKeepWholeElementsOnly) {
    // Holds other numbers than the sample, so a member left alone by a short read can be told from
    // one that was stored.
    Sample other;
    other.id = 0xDEAD;
    other.health = 5;
    other.state = 1;
    other.owner = {1, 2};
    other.speed = -3;
    other.after = 0xBB;
    other.tail[0] = 9, other.tail[1] = 9, other.tail[2] = 9;
    check_truncations(make_sample(), other);

    PadKind full;
    full.object_type = type_of<ObjectThree>();
    full.id = 10, full.flag = 1, full.extra = 2, full.n = 3;
    PadKind before;
    before.id = 20, before.flag = 5, before.extra = 6, before.n = 7;
    check_truncations(full, before);

    // C + 9 + 1 bytes: `extra` is an element of its own and is stored; `n` is not.
    Bytes bytes = encode(full);
    PadKind cut = before;
    Packet packet = reader_over(bytes, 11);
    EXPECT_FALSE(packet_read(packet, &cut));
    EXPECT_EQ(cut.extra, 2);
    EXPECT_EQ(cut.n, 7u);
    EXPECT_EQ(packet.cursor, 11);
}

TEST_F(ValueCodec, ReaderOnAFailedPacketChangesNothing) {
    const Bytes bytes = encode(make_sample());
    Packet packet = reader_over(bytes);
    // The flag alone has to stop the read: all the bytes are present and the cursor is at 0.
    packet_fail(packet);
    Sample back;
    back.id = 42;
    EXPECT_FALSE(packet_read(packet, &back));
    EXPECT_EQ(back.id, 42u);
    EXPECT_FALSE(back.object_type);
    EXPECT_EQ(packet.cursor, 0);
}

TEST_F(ValueCodec, RecordsFollowOneAnother) {
    WithContainers first;
    first.id = 1;
    first.name = "ab";
    first.ids = {5, 6};
    first.done = 1;
    WithContainers second;
    second.id = 2;
    Packet packet;
    packet_write(packet, first);
    packet_write(packet, second);
    // The first record takes its least size of 26 plus 2 letters and two ids of 8 bytes; the
    // second is empty and takes 26. The reader must therefore stand at 26 + 2 + 16 = 44 between
    // them.
    EXPECT_EQ(packet.count, s64(26 + 2 + 16 + 26));
    const Bytes bytes = bytes_of(packet);

    Packet reader = reader_over(bytes);
    WithContainers a, b;
    // The pointer is only a marker to compare with later and is never followed.
    a.link = reinterpret_cast<Sample*>(&a);  // not on the wire: left alone
    ASSERT_TRUE(packet_read(reader, &a));
    EXPECT_EQ(reader.cursor, 44);
    ASSERT_TRUE(packet_read(reader, &b));
    EXPECT_EQ(reader.cursor, reader.capacity);
    EXPECT_EQ(a.name, "ab");
    EXPECT_EQ(a.ids, (std::vector<u64>{5, 6}));
    EXPECT_EQ(a.done, 1);
    EXPECT_EQ(a.link, reinterpret_cast<Sample*>(&a));
    EXPECT_EQ(b.id, 2u);
    EXPECT_TRUE(b.name.empty());
    EXPECT_TRUE(b.ids.empty());
}

TEST_F(ValueCodec, StringGoldenBytesAndLimits) {
    // An 8-byte count comes first, then the characters, without a terminator.
    EXPECT_EQ(hex(encode(std::string("abc"))), "03 00 00 00 00 00 00 00 61 62 63");
    EXPECT_EQ(hex(encode(std::string())), "00 00 00 00 00 00 00 00");

    // The longest string a reader accepts; 4097 is refused below.
    const std::string longest(4096, 'x');
    Bytes bytes = encode(longest);
    Packet packet = reader_over(bytes);
    std::string back;
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_EQ(back, longest);

    // Refused counts and missing bytes: the empty string, the count consumed.
    struct Case {
        const char* what;
        s64 count;
        size_t bytes_present;
    };
    // Each row has one reason to fail. The count of 4097 comes with all its bytes, so only the
    // limit can refuse it, while 5 is an allowed count with one byte too few.
    const Case cases[] = {{"above the limit", 4097, 4097}, {"negative", -1, 10}, {"bytes missing", 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = raw_bytes(c.count);
        wire.resize(8 + c.bytes_present, 'y');
        Packet reader = reader_over(wire);
        std::string text = "previous";
        EXPECT_FALSE(packet_read(reader, &text));
        EXPECT_TRUE(reader.failed);
        EXPECT_EQ(text, "");
        EXPECT_EQ(reader.cursor, 8);
    }

    Bytes zero = encode(std::string());
    Packet failed = reader_over(zero);
    // On a packet that has already failed the string is still emptied, but the count is not
    // consumed and the cursor stays at 0. A record, by contrast, keeps its old members in that
    // case.
    packet_fail(failed);
    std::string text = "previous";
    EXPECT_FALSE(packet_read(failed, &text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(failed.cursor, 0);
}

TEST_F(ValueCodec, ArrayCountLimits) {
    std::vector<u64> longest(4096);
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = i * 3;
    Bytes bytes = encode(longest);
    EXPECT_EQ(bytes.size(), 8u + 4096 * 8);
    Packet packet = reader_over(bytes);
    std::vector<u64> back;
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_EQ(back, longest);

    // Writers put any count on the wire.
    EXPECT_EQ(encode(std::vector<u64>(5000)).size(), 8u + 5000 * 8);

    for (s64 count : {s64(4097), s64(-1)}) {
        Bytes wire = raw_bytes(count);
        // Room for all 4097 elements, so the limit has to refuse the count and not a lack of
        // bytes.
        wire.resize(8 + 4097 * 8);
        Packet reader = reader_over(wire);
        std::vector<u64> array = {1, 2};
        EXPECT_FALSE(packet_read(reader, &array));
        EXPECT_EQ(reader.cursor, 8);
        // A refused count leaves an array as it was, whereas a string is emptied.
        EXPECT_EQ(array, (std::vector<u64>{1, 2}));
    }

    Bytes empty = encode(std::vector<u64>());
    Packet reader = reader_over(empty);
    std::vector<u64> none;
    ASSERT_TRUE(packet_read(reader, &none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.capacity(), 0u);  // nothing allocated
}

TEST_F(ValueCodec, ArrayCountThatTheBytesCannotHoldFailsBeforeAllocating) {
    // 4000 elements announced in a 24-byte packet: refused at once, nothing reserved.
    Bytes wire = raw_bytes(s64(4000));
    // 16 bytes remain after the count, enough for two elements, while 4000 would need 32000.
    wire.resize(24);
    Packet packet = reader_over(wire);
    std::vector<u64> array;
    EXPECT_FALSE(packet_read(packet, &array));
    EXPECT_TRUE(packet.failed);
    EXPECT_EQ(packet.cursor, 8);
    EXPECT_EQ(array.capacity(), 0u);

    // Three announced, bytes for two: the same, and the array keeps what it had.
    Bytes three = raw_bytes(s64(3));
    append(three, raw_bytes(u64(7)));
    append(three, raw_bytes(u64(8)));
    Packet short_packet = reader_over(three);
    std::vector<u64> kept = {1};
    EXPECT_FALSE(packet_read(short_packet, &kept));
    EXPECT_EQ(kept, (std::vector<u64>{1}));
}

TEST_F(ValueCodec, ArrayWithRoomIsRefilledInPlace) {
    std::vector<u64> array;
    array.reserve(8);
    // Five elements fit into the reserved room, so the block stays and its address can be compared
    // after the read.
    array = {9, 9, 9, 9, 9};
    const u64* storage = array.data();
    Bytes bytes = encode(std::vector<u64>{1, 2, 3});
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &array));
    EXPECT_EQ(array, (std::vector<u64>{1, 2, 3}));
    EXPECT_EQ(array.data(), storage);

    std::vector<u64> tight;
    Bytes two = encode(std::vector<u64>{4, 5});
    Packet reader = reader_over(two);
    ASSERT_TRUE(packet_read(reader, &tight));
    EXPECT_EQ(tight.capacity(), 2u);  // grown to exactly the count
}

TEST_F(ValueCodec, FailedElementKeepsTheCountAndClearsWhatItDidNotReach) {
    // Strings have a least size of 8, so three of them pass the count test with 24 bytes and
    // more; the second one is cut short.
    Bytes wire = raw_bytes(s64(3));
    append(wire, encode(std::string("ab")));
    // The second string announces 9 bytes and only 8 follow. What comes after the array count is
    // 10 + 8 + 8 = 26 bytes, just enough for the least size of 24.
    append(wire, raw_bytes(s64(9)));
    append(wire, Bytes(8, 'z'));
    Packet packet = reader_over(wire);
    std::vector<std::string> array = {"old0", "old1", "old2", "old3"};
    EXPECT_FALSE(packet_read(packet, &array));
    // The array has already been set to the announced count when the element fails, so "old3" is
    // gone although the read returns false.
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0], "ab");
    EXPECT_EQ(array[1], "");
    EXPECT_EQ(array[2], "");  // not reached: value-initialised, not left holding "old2"
    // The array count, the whole first string (8 + 2) and the second string's count were consumed;
    // the 8 letters after it were not.
    EXPECT_EQ(packet.cursor, 8 + 10 + 8);
}

}  // namespace

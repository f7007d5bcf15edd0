/*
 * Checks the byte buffer beneath the packet codec, for writing and for reading. Writing appends at
 * count and doubles the capacity from 64 as needed, taking blocks from temporary storage. Reading
 * moves cursor towards capacity, and the first refused read sets failed, after which further reads
 * are refused too. The writing tests use a fixture that holds the temporary storage scope; the
 * reading tests run over byte arrays of their own.
 */
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/engine/protocol/wire_test_support.h"

using namespace wire_test;

namespace {

class PacketBuffer : public ::testing::Test {
protected:
    // Tests only where a block starts, not whether its end also lies within the storage.
    bool in_storage(const void* p) const {
        auto* b = static_cast<const u8*>(p);
        return b >= temp_.storage().data && b < temp_.storage().data + temp_.storage().size;
    }

    TempStorageScope temp_;
};

TEST_F(PacketBuffer, ThousandByteAppendGrowsTheFirstBlockTo1024) {
    Bytes source(1000);
    std::iota(source.begin(), source.end(), u8(0));
    Packet packet;
    pw_bytes(packet, source.data(), 1000);
    // 64 doubled four times is the first size that holds 1000 bytes; 512 would be too small.
    EXPECT_EQ(packet.capacity, 1024);
    EXPECT_EQ(packet.count, 1000);
    EXPECT_TRUE(in_storage(packet.data));
    EXPECT_EQ(bytes_of(packet), source);
    // Writing advances count only; cursor belongs to reading.
    EXPECT_EQ(packet.cursor, 0);
    EXPECT_FALSE(packet.failed);
}

TEST_F(PacketBuffer, GrowthKeepsTheBytesAlreadyWritten) {
    Packet packet;
    Bytes expected;
    for (u8 i = 0; i < 100; ++i) {
        u8 chunk[3] = {i, u8(i + 1), u8(i + 2)};
        pw_bytes(packet, chunk, 3);
        expected.insert(expected.end(), chunk, chunk + 3);
    }
    EXPECT_EQ(packet.capacity, 512);  // 300 bytes: 64 doubled three times
    EXPECT_EQ(bytes_of(packet), expected);
}

TEST_F(PacketBuffer, ExactFitDoesNotGrowAndOneMoreByteDoubles) {
    Bytes source(64, 0xAB);
    Packet packet;
    pw_bytes(packet, source.data(), 64);
    EXPECT_EQ(packet.capacity, 64);
    u8 one = 1;
    pw_bytes(packet, &one, 1);
    EXPECT_EQ(packet.capacity, 128);
    EXPECT_EQ(packet.count, 65);
}

TEST_F(PacketBuffer, ZeroByteAppendStillAllocates) {
    Packet packet;
    // A null source is allowed because no byte is copied, and the packet still gets its first
    // block.
    pw_bytes(packet, nullptr, 0);
    EXPECT_NE(packet.data, nullptr);
    EXPECT_TRUE(in_storage(packet.data));
    EXPECT_EQ(packet.capacity, 64);
    EXPECT_EQ(packet.count, 0);
}

TEST_F(PacketBuffer, ReallocGrowsByTheGivenAmount) {
    Packet packet;
    u8 byte = 7;
    pw_bytes(packet, &byte, 1);
    // Adds to the capacity instead of doubling it: 64 + 10 = 74. The bytes and the count are kept.
    realloc_packet(packet, 10);
    EXPECT_EQ(packet.capacity, 74);
    EXPECT_EQ(packet.data[0], 7);
    EXPECT_EQ(packet.count, 1);
}

TEST(PacketReading, BoundsAndTheStickyFlag) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    Packet none;  // no data: even a read of 0 bytes fails
    u8 sink[16] = {};
    EXPECT_FALSE(packet_can_read(none, 0));
    EXPECT_FALSE(pr_bytes(none, sink, 0));
    EXPECT_TRUE(none.failed);

    // This packet has data but no room, so a read of 0 bytes succeeds here, unlike on the packet
    // without data above.
    Packet empty = reader_over(bytes, 0);
    EXPECT_TRUE(pr_bytes(empty, sink, 0));
    EXPECT_FALSE(pr_bytes(empty, sink, 1));

    Packet packet = reader_over(bytes, 10);  // a negative length is refused, and the refusal sticks
    EXPECT_FALSE(pr_bytes(packet, sink, -1));
    EXPECT_TRUE(packet.failed);

    // A fresh reader: exactly what is left succeeds; an 8-byte read with 7 left fails, leaves the
    // cursor and the destination alone, and a 1-byte read after it fails although a byte is left.
    Packet reader = reader_over(bytes, 10);
    u8 three[3] = {};
    ASSERT_TRUE(pr_bytes(reader, three, 3));
    EXPECT_EQ(reader.cursor, 3);
    EXPECT_EQ(three[2], 3);
    u64 eight = 0x1111111111111111;
    EXPECT_FALSE(pr_bytes(reader, &eight, 8));
    EXPECT_TRUE(reader.failed);
    EXPECT_EQ(reader.cursor, 3);
    EXPECT_EQ(eight, 0x1111111111111111u);
    u8 one = 0xEE;
    EXPECT_FALSE(pr_bytes(reader, &one, 1));
    EXPECT_EQ(one, 0xEE);
    EXPECT_EQ(reader.cursor, 3);
    // A reader is bounded by capacity; count stays 0 however much is read.
    EXPECT_EQ(reader.count, 0);

    Packet exact = reader_over(bytes, 10);
    u8 all[10] = {};
    ASSERT_TRUE(pr_bytes(exact, all, 10));
    EXPECT_EQ(exact.cursor, exact.capacity);
    EXPECT_FALSE(pr_bytes(exact, &one, 1));
    EXPECT_EQ(exact.cursor, 10);

    Packet negative = reader_over(bytes, 10);
    // A negative cursor is refused even for 0 bytes, so the lower bound is checked as well.
    negative.cursor = -1;
    EXPECT_FALSE(packet_can_read(negative, 0));

    Packet huge = reader_over(bytes, 10);
    huge.cursor = 2;
    EXPECT_FALSE(packet_can_read(huge, INT64_MAX));  // no overflow in cursor + n

    Packet failing = reader_over(bytes, 10);
    // Returns false, so that a reader can fail the packet and return in one statement.
    EXPECT_FALSE(packet_fail(failing));
    EXPECT_TRUE(failing.failed);
    EXPECT_FALSE(packet_can_read(failing, 0));
}

TEST(PacketReading, EnumBytesAreTakenAsTheyArrive) {
    // 200 names no packet type, yet the read succeeds; judging the value is left to the caller.
    const Bytes bytes = {200, 4};
    Packet packet = reader_over(bytes);
    PACKET_TYPE first = PACKET_TYPE::NONE, second = PACKET_TYPE::NONE;
    ASSERT_TRUE(packet_read_checked(packet, &first));
    EXPECT_EQ(u8(first), 200);
    ASSERT_TRUE(read_message_header_checked(packet, &second));
    EXPECT_EQ(second, PACKET_TYPE::REPLICATION);
    // Both bytes are used up, so this read fails and leaves the earlier value in place.
    EXPECT_FALSE(read_message_header_checked(packet, &second));
    EXPECT_TRUE(packet.failed);
    EXPECT_EQ(second, PACKET_TYPE::REPLICATION);
}

}  // namespace

// The records that travel as their raw memory image: contracts, contract terms and the debug
// game-state snapshot.
#include <gtest/gtest.h>

#include <cstring>

#include "game/record_codecs.h"
#include "tests/engine/protocol/wire_test_support.h"

using namespace wire_test;

namespace {

// The temporary storage scope is a member, so it opens before a test's body and closes after it.
class RawRecords : public ::testing::Test {
protected:
    TempStorageScope temp_;
};

// A contract with two used terms: one with a short text, and one whose text fills all 256 bytes
// and leaves no room for a terminator. The remaining terms keep their defaults but still travel.
PlayerContract sample_contract() {
    PlayerContract c;
    c.id = 7;
    c.liege_id = 2;
    c.vassal_id = 3;
    c.proposed_by = 2;
    c.status = CONTRACT_STATUS::PENDING;
    c.supersedes_contract_id = 5;
    c.term_count = 2;
    c.terms[0] = {CONTRACT_TERM_KIND::TRIBUTE, 10, -4, 3, {'a', 'b', 'c'}};
    c.terms[1] = {CONTRACT_TERM_KIND::NOTE, 0, 0, 256, {}};
    std::memset(c.terms[1].text, 'z', sizeof c.terms[1].text);
    return c;
}

TEST_F(RawRecords, TravelAsTheirMemoryImage) {
    PlayerContract contract = sample_contract();
    Bytes bytes = encode(contract);
    // 56 bytes of header and 16 terms of 288 bytes: 56 + 16 * 288 = 4664. A changed member or
    // array length moves this number and breaks the format for peers.
    ASSERT_EQ(bytes.size(), 4664u);
    EXPECT_EQ(bytes, raw_bytes(contract));
    // Offsets of the wire layout: status at 32 (s64), the first term's kind at 56.
    EXPECT_EQ(bytes[32], 1);
    EXPECT_EQ(bytes[56], u8(CONTRACT_TERM_KIND::TRIBUTE));
    // A term's text follows 32 bytes of other members, and 32 + 256 gives the term's 288 bytes.
    EXPECT_EQ(bytes[56 + 32], 'a');

    PlayerContract back;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_EQ(packet.cursor, 4664);
    EXPECT_EQ(raw_bytes(back), bytes);

    DebugGameStateSnapshot snapshot;
    snapshot.item_count = 1;
    snapshot.items[0].owner_id = 9;
    std::memcpy(snapshot.items[0].item_name, "Log", 3);
    snapshot.exchanges[3].tile_y = -1;
    Bytes snapshot_bytes = encode(snapshot);
    ASSERT_EQ(snapshot_bytes.size(), 4992u);
    EXPECT_EQ(snapshot_bytes, raw_bytes(snapshot));
    EXPECT_EQ(snapshot_bytes[1552], 9);      // items[0].owner_id
    EXPECT_EQ(snapshot_bytes[1552 + 16], 'L');  // items[0].item_name
    EXPECT_EQ(encode(PlayerContractTerm{}).size(), 288u);
}

// After a round trip the length lies in 0..256: -1 becomes 0, while 257 and 2^62 become 256. Code
// that uses text_length to index the text relies on this.
TEST_F(RawRecords, ReceivedTermTextLengthIsClampedToTheText) {
    // The proposal's terms arrive as an array; a peer can announce any text length.
    const s64 lengths[][2] = {{-1, 0}, {0, 0}, {256, 256}, {257, 256}, {s64(1) << 62, 256}};
    for (auto [sent, kept] : lengths) {
        PlayerContractTerm term;
        term.text_length = sent;
        // Two elements, to show that the clamp reaches each one and not just the first.
        std::vector<PlayerContractTerm> terms{term, term};
        Bytes bytes = encode(terms);
        // An 8-byte count, then the two terms of 288 bytes.
        ASSERT_EQ(bytes.size(), 8u + 2 * 288u);
        std::vector<PlayerContractTerm> back;
        Packet packet = reader_over(bytes);
        ASSERT_TRUE(packet_read(packet, &back)) << sent;
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].text_length, kept) << sent;
        EXPECT_EQ(back[1].text_length, kept) << sent;
    }
    PlayerContract contract = sample_contract();
    // Term 5 lies beyond term_count, which is 2, and is clamped all the same.
    contract.terms[5].text_length = 100000;
    Bytes bytes = encode(contract);
    PlayerContract back;
    Packet packet = reader_over(bytes);
    ASSERT_TRUE(packet_read(packet, &back));
    EXPECT_EQ(back.terms[5].text_length, 256);
}

TEST_F(RawRecords, ShortReadsStoreNothing) {
    Bytes bytes = encode(sample_contract());
    PlayerContract back;
    back.id = 99;
    // One byte short of 4664. The record is taken in a single read, so a missing byte fails it as
    // a whole: the old id stays and the cursor does not move.
    Packet packet = reader_over(bytes, 4663);
    EXPECT_FALSE(packet_read(packet, &back));
    EXPECT_TRUE(packet.failed);
    EXPECT_EQ(back.id, 99u);
    EXPECT_EQ(packet.cursor, 0);

    // An array whose announced count cannot fit in the bytes left fails before it allocates.
    Bytes announce = encode(s64(4096));
    std::vector<PlayerContractTerm> terms;
    Packet short_packet = reader_over(announce);
    EXPECT_FALSE(packet_read(short_packet, &terms));
    EXPECT_TRUE(terms.empty());
}

}  // namespace

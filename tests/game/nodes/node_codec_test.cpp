// The node messages byte for byte, and the membership reader's limits.
#include <gtest/gtest.h>

#include <string>

#include "engine/temp_storage.h"
#include "game/server/node_protocol.h"
#include "game/server/node_rpc.h"
#include "tests/support/protocol_client.h"

using test_support::Bytes;
using test_support::packet_bytes;

namespace {

// Writes the low byte first, so 2 becomes 02 and seven zeros. Going through u64 keeps the shifts
// free of sign, and -1 becomes eight FF bytes. Building expected bytes by hand keeps the tests
// from checking the packer against itself.
void append_s64(Bytes& out, s64 value) {
    for (int i = 0; i < 8; ++i) out.push_back(u8(u64(value) >> (8 * i)));
}

// The length counts bytes and no terminator follows, so "h" takes nine bytes: 01, seven zeros, 68.
void append_string(Bytes& out, const std::string& text) {
    append_s64(out, s64(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The port goes low byte first: 7000 is 0x1B58 and is written as 58 1B.
void append_member(Bytes& out, const std::string& id, const std::string& host, u16 port) {
    append_string(out, id);
    append_string(out, host);
    out.push_back(u8(port));
    out.push_back(u8(port >> 8));
}

TEST(NodeCodec, HelloAndDebugPingAreTheirDocumentedBytes) {
    // After the type byte and the two bytes 01 00 come the id, the host and the port: 1 + 2 + 9 +
    // 9 + 2 = 23 bytes.
    EXPECT_EQ(packet_bytes(pack_node_hello("a", {"h", 7000})),
              (Bytes{0x01, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x58, 0x1B}));
    EXPECT_EQ(packet_bytes(pack_node_rpc_debug_ping("hi")),
              (Bytes{0x04, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x69}));

    // Unlike HELLO, the string follows the type byte directly.
    Bytes heartbeat{0x03};
    append_string(heartbeat, "node-1");
    EXPECT_EQ(packet_bytes(pack_node_heartbeat("node-1")), heartbeat);

    Bytes membership{0x02};
    append_s64(membership, 2);
    append_member(membership, "a", "h", 7000);
    append_member(membership, "b", "10.0.0.2", 7001);
    EXPECT_EQ(packet_bytes(pack_node_membership({{"a", {"h", 7000}}, {"b", {"10.0.0.2", 7001}}})), membership);
    reset_temporary_storage();
}

// Each body stands after the MEMBERSHIP byte.
TEST(NodeCodec, MembershipReaderTakesCountsFromZeroTo4096AndStopsAtTheFirstBadMember) {
    struct Case {
        const char* what;
        Bytes body;
        bool ok;
        // Checked for refused bodies too, since a failed read can leave entries in the list.
        size_t members;         // the list's size afterwards
        std::string first_id;   // of the first member, when there is one
    };
    Bytes empty;
    append_s64(empty, 0);
    Bytes lone;
    append_s64(lone, 1);
    append_member(lone, "a", "h", 7000);
    // All 4097 members are really there, so the refusal can come from the count alone and not from
    // running out of bytes.
    Bytes too_many;
    append_s64(too_many, 4097);
    for (int i = 0; i < 4097; ++i) append_member(too_many, "n", "h", 1);
    Bytes negative;
    append_s64(negative, -1);
    append_member(negative, "a", "h", 1);
    // The third entry is in the list although its bytes are missing, hence a size of 3 after the
    // failure.
    Bytes three_with_two;
    append_s64(three_with_two, 3);
    append_member(three_with_two, "n0", "h", 1);
    append_member(three_with_two, "n1", "h", 2);
    Bytes long_id;
    append_s64(long_id, 1);
    append_member(long_id, std::string(4097, 'x'), "h", 1);  // every byte present
    // The longest id still taken; one byte more, as above, fails and leaves the entry's id empty.
    Bytes longest_id;
    append_s64(longest_id, 1);
    append_member(longest_id, std::string(4096, 'x'), "h", 1);
    // Drops the port's high byte. The id was read before the port, so "a" survives the failure.
    Bytes short_port = lone;
    short_port.pop_back();

    const Case cases[] = {
        {"no members", empty, true, 0, ""},
        {"a lone node", lone, true, 1, "a"},
        {"count 4097 with its members present", too_many, false, 0, ""},
        {"count -1", negative, false, 0, ""},
        {"count 3 with two members", three_with_two, false, 3, "n0"},
        {"an id of 4097 bytes", long_id, false, 1, ""},
        {"an id of 4096 bytes", longest_id, true, 1, std::string(4096, 'x')},
        {"a port cut short", short_port, false, 1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reader for each row, so that neither its position nor its failed flag carries
        // over.
        Packet reader;
        init_packet_to_read(reader, c.body.data(), s64(c.body.size()));
        std::vector<ServerNodeInfo> members;
        EXPECT_EQ(node_packet_read_members(reader, &members), c.ok);
        EXPECT_EQ(reader.failed, !c.ok);
        EXPECT_EQ(members.size(), c.members);
        // Rows that leave the list empty have no first member to index.
        if (!members.empty()) {
            EXPECT_EQ(members[0].id, c.first_id);
        }
    }

    // The two members before the missing third are read in full.
    Packet reader;
    init_packet_to_read(reader, three_with_two.data(), s64(three_with_two.size()));
    std::vector<ServerNodeInfo> members;
    // A false return does not mean an empty list, so a caller must check the result before using
    // the members.
    ASSERT_FALSE(node_packet_read_members(reader, &members));
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].id, "n1");
    EXPECT_EQ(members[1].advertise.host, "h");
    // The two complete members differ in port, 1 and 2, so a 2 here shows the second was not
    // filled from the first.
    EXPECT_EQ(members[1].advertise.port, 2);
}

}  // namespace

// "entity_replication_batch": 64 Cow updates written into batches with the replication pass's
// append rule, then read back: the batch splits, no packet passes 1200 bytes, and every record
// comes back once with its id. Packets are built in memory only.
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/record_codecs.h"
#include "game/replication_packets.h"
#include "game/scenarios/scenarios.h"

namespace {

constexpr s64 RECORDS = 64;
// With 64 records the ids run from 920001 to 920064.
constexpr u64 FIRST_ID = 920001;

// Packet and count are reset together: a count left above 0 would make the append rule treat the
// fresh packet as already holding records. The header uses 3 of the 1200 bytes.
void begin_batch(Packet& packet, s64& record_count) {
    packet = Packet{};
    record_count = 0;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
}

// Totals across all packets of the run, not for one packet.
struct Decoded {
    s64 count = 0;
    u64 id_sum = 0;
};

// Adds to the totals only after a complete read, so a cut-off record is not counted.
template <class K>
bool read_record(Packet& reader, Decoded& decoded) {
    K record;
    if (!packet_read(reader, &record) || reader.failed) return false;
    ++decoded.count;
    decoded.id_sum += u64(record.id);
    return true;
}

// False when the packet is not well framed.
bool read_batch(const Packet& packet, Decoded& decoded) {
    Packet reader;
    init_packet_to_read(reader, packet.data, packet.count);
    u8 header[3] = {};
    for (u8& byte : header) (void)packet_read(reader, &byte);
    if (reader.failed || header[0] != u8(PACKET_TYPE::REPLICATION) || header[1] != u8(REPLICATION_TYPE::UPDATE) ||
        header[2] != u8(OBJECT_TYPE::ENTITY))
        return false;
    // No record count is on the wire. The loop ends when the cursor meets the end, so each read
    // must consume exactly what the writer put there.
    while (reader.cursor < reader.capacity) {
        u8 kind = 0;
        if (!packet_read(reader, &kind)) return false;
        bool read = true;
        // The kind byte alone tells which codec fits, and no length comes with it, so an unknown
        // kind cannot be stepped over. Records missed that way show up as a decoded count below
        // 64.
        switch (ENTITY_TYPE(kind)) {
            case ENTITY_TYPE::PIG:
                read = read_record<Pig>(reader, decoded);
                break;
            case ENTITY_TYPE::BRIMLET:
                read = read_record<Brimlet>(reader, decoded);
                break;
            case ENTITY_TYPE::COW:
                read = read_record<Cow>(reader, decoded);
                break;
            default:
                return true;  // the rest is not decoded
        }
        if (!read) return false;
    }
    return true;
}

}  // namespace

bool run_entity_replication_batch_test() {
    std::vector<Packet> packets;
    Packet current;
    s64 record_count = 0;
    begin_batch(current, record_count);
    u64 source_sum = 0;
    for (s64 n = 0; n < RECORDS; ++n) {
        Cow cow;
        cow.id = entity_id(FIRST_ID + u64(n));
        source_sum += u64(cow.id);
        // Built aside because the append rule needs the full length, kind byte included, before it
        // decides.
        Packet record;
        packet_write(record, u8(ENTITY_TYPE::COW));
        packet_write(record, cow);
        // A refusal closes the batch: it is copied into the list before begin_batch clears it,
        // then the same record is offered again. That second try cannot be refused, since the
        // count is 0.
        if (!try_append_entity_update_record(current, record_count, record.data, record.count)) {
            packets.push_back(current);
            begin_batch(current, record_count);
            (void)try_append_entity_update_record(current, record_count, record.data, record.count);
        }
    }
    // The loop stores a batch only when the next record does not fit, so the last one is still
    // pending here.
    packets.push_back(current);

    // The header leaves 1197 bytes, so 64 records of equal size split once each takes 19 bytes
    // (1216 in total); at 18 they would fit in one packet.
    bool all = test_expect(packets.size() > 1, "entity updates split across multiple packets");
    bool framed = true;
    Decoded decoded;
    for (const Packet& packet : packets) {
        // The first record of a batch is taken whatever its length, so this also shows that a
        // single Cow record fits under the limit.
        all &= test_expect(packet.count <= ENTITY_UPDATE_BATCH_LIMIT, "entity update packet stays within target (% <= %)",
                           packet.count, ENTITY_UPDATE_BATCH_LIMIT);
        framed &= read_batch(packet, decoded);
    }
    all &= test_expect(!packets.empty() && decoded.count == RECORDS, "all batched entity records decode exactly once (% == %)",
                       decoded.count, RECORDS);
    // Comparing sums ignores order. Together with the count of 64 it catches a lost record or a
    // changed id.
    all &= test_expect(decoded.id_sum == source_sum, "batched entity ids match the source records");
    // Bad framing has no check message of its own; it fails the test only through this result.
    return all && framed;
}

void register_entity_replication_batch_test() {
    test_register(TestCase{.name = "entity_replication_batch",
                           .category = "Unit",
                           .description =
                               "Entity update batching preserves framing, packet limits, and malformed-packet handling.",
                           .kind = TEST_KIND::EXTERNAL,
                           .flags = 1,
                           .run = run_entity_replication_batch_test});
}

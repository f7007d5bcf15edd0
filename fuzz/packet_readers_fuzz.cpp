// Feeds arbitrary bytes to every packet reader: the plain, string and array readers, the header
// and class byte readers, and the reader of every networked record.
//
// Input: the first byte picks the mode. Below 128 it picks one reader, which then reads values one
// after another from the rest of the input until a read fails. From 128 on the rest is a script
// over one Packet: a byte read from the packet picks the next reader, which reads from the same
// packet, until the packet fails; so every reader also meets a packet that another reader has left
// failed or half-read.
//
// Besides the sanitizers' findings, every read is checked against the reader contract and trapped
// on a breach: a false result leaves `failed` set and the cursor inside the packet; a read on a
// failed packet moves nothing; a value read successfully, written again and read back, consumes
// exactly what its writer appended and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/packet_codec.h"
#include "engine/temp_storage.h"
#include "game/object_kinds.h"
#include "game/record_codecs.h"

namespace {

[[noreturn]] void breach() { __builtin_trap(); }

void expect(bool condition) {
    if (!condition) breach();
}

// The writers need the thread's temporary storage; it is reset after every input.
TemporaryStorage& storage() {
    static TemporaryStorage storage = [] {
        TemporaryStorage s;
        temporary_storage_init(s, 1 << 20);
        return s;
    }();
    return storage;
}

// A value read successfully, then written: reading that encoding back must consume it whole and
// write the same bytes again. Class bytes outside their family and bool bytes other than 0 or 1
// do not survive the first read, so the check starts from the first re-encoding.
template <class T>
void check_rewrite(const T& value) {
    Packet first;
    packet_write(first, value);
    std::vector<u8> bytes(first.data, first.data + first.count);

    Packet reader;
    init_packet_to_read(reader, bytes.data(), s64(bytes.size()));
    T again{};
    expect(packet_read(reader, &again));
    expect(reader.cursor == reader.capacity);

    Packet second;
    packet_write(second, again);
    expect(second.count == first.count);
    expect(second.count == 0 || std::memcmp(second.data, bytes.data(), size_t(second.count)) == 0);
}

// One read of T from `packet` with the contract checks; false when the packet failed.
template <class T>
bool read_one(Packet& packet) {
    const s64 before = packet.cursor;
    const bool was_failed = packet.failed;
    T value{};
    bool ok = packet_read(packet, &value);
    if (was_failed) {
        expect(!ok && packet.cursor == before);
        return false;
    }
    expect(packet.cursor >= before && packet.cursor <= packet.capacity);
    if (!ok) {
        expect(packet.failed);
        // Sticky: the next read fails at once and moves nothing.
        const s64 at = packet.cursor;
        T other{};
        expect(!packet_read(packet, &other) && packet.cursor == at);
        return false;
    }
    expect(!packet.failed);
    if constexpr (has_fixed_wire_size<T>()) expect(packet.cursor - before == s64(wire_min_size<T>()));
    check_rewrite(value);
    return true;
}

// The readers that are not packet_read of a value.
template <ClassFamily F>
bool read_class_byte(Packet& packet) {
    const s64 before = packet.cursor;
    Type type;
    bool ok = packet_read_class_byte(packet, F, &type);
    expect(ok == !packet.failed);
    if (ok) {
        expect(packet.cursor == before + 1 && bool(type));
        expect(family_type_to_index(F, type) == packet.data[before] || family_type_to_index(F, type) == 0);
    }
    return ok;
}

bool read_checked_enum(Packet& packet) {
    PACKET_TYPE type = PACKET_TYPE::NONE;
    return packet_read_checked(packet, &type);
}

bool read_header(Packet& packet) {
    PACKET_TYPE type = PACKET_TYPE::NONE;
    return read_message_header_checked(packet, &type);
}

using Reader = bool (*)(Packet&);

template <class... T>
struct ReaderList {
    static constexpr Reader readers[] = {&read_one<T>...};
};

constexpr Reader special_readers[] = {
    &read_class_byte<ClassFamily::OBJECT>, &read_class_byte<ClassFamily::BLOCK>,
    &read_class_byte<ClassFamily::ITEM>,   &read_class_byte<ClassFamily::ENTITY>,
    &read_class_byte<ClassFamily::TASK>,   &read_class_byte<ClassFamily::ORDER>,
    &read_checked_enum,                    &read_header,
};

using ValueReaders =
    ReaderList<u8, u16, u32, s32, u64, s64, f32, f64, bool, task_id, entity_id, world_tile, std::string,
               std::vector<task_id>, std::vector<entity_id>, std::vector<CraftOrder>,
               // every networked record
               Object, Block, Bed, Bush, Door, Exchange, Tree, Wall, Wheat, Workshop, IronOre, Entity, Cow, Brimlet,
               Pig, Item, Berry, Gold, ItemBed, ItemWheat, Log, Axe, IronOreItem, Pickaxe, RawMeat, ItemStack,
               ItemSlot, Transaction, CraftOrder, Order, AskOrder, BidOrder, Task, BuildTask, BuildsiteHaulTask,
               CraftHaulTask, CraftTask, ExchangeDepositTask, ExchangeWithdrawTask, GatherTask, HuntTask, ReapTask,
               SowTask, StockpileHaulTask, WalkTask, WoodCutTask, MineOreTask, Player, Stockpile,
               // the raw records
               PlayerContractTerm, PlayerContract, DebugGameStateSnapshot, std::vector<PlayerContractTerm>>;

constexpr size_t value_reader_count = std::size(ValueReaders::readers);
constexpr size_t reader_count = value_reader_count + std::size(special_readers);

Reader reader_at(size_t index) {
    index %= reader_count;
    return index < value_reader_count ? ValueReaders::readers[index] : special_readers[index - value_reader_count];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TemporaryStorage& arena = storage();
    context.temporary_storage = &arena;

    // The reader works on its own copy so that a read past the end is seen by the sanitizers.
    std::vector<u8> bytes(data + 1, data + size);
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(bytes.size()));

    if (data[0] < 128) {
        Reader reader = reader_at(data[0]);
        for (int i = 0; i < 256 && reader(packet); ++i) {
        }
    } else {
        for (int i = 0; i < 256; ++i) {
            u8 pick = 0;
            if (!pr_bytes(packet, &pick, 1)) break;
            if (!reader_at(pick)(packet)) break;
        }
    }
    expect(packet.count == 0);

    temporary_storage_reset(arena);
    context.temporary_storage = nullptr;
    return 0;
}

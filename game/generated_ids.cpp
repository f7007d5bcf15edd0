// Generated ids of world-owned blocks and entities: a hash of the seed, the kind and the tile.
#include "game/generated_ids.h"

#include "game/block/block.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/id_counters.h"
#include "game/object_storage.h"

namespace {

constexpr u64 FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr u64 FNV_PRIME = 0x100000001b3ull;
// One less than a single set bit gives a mask of the bits below it.
constexpr u64 GENERATED_ID_HASH_MASK = GENERATED_ID_BIT - 1;

// Shifting puts the low byte first whatever the host's byte order: 1337 (0x539) becomes 39 05 and
// six zero bytes.
void put_le64(u8* out, u64 value) {
    for (int i = 0; i < 8; ++i) out[i] = u8(value >> (8 * i));
}

// Stored rows are matched by these ids, so changing an offset, the padding or the leading 1 would
// give generated objects new ids.
u64 generated_id(u8 kind_index, world_tile tile) {
    u8 record[40] = {};
    put_le64(record + 0, 1);
    put_le64(record + 8, u64(world_seed));
    record[16] = kind_index;  // bytes 17..23 stay zero
    put_le64(record + 24, u64(tile.x));
    put_le64(record + 32, u64(tile.y));
    u64 h = FNV_OFFSET_BASIS;
    for (u8 byte : record) {
        h ^= byte;
        h *= FNV_PRIME;
    }
    // With the marker bit set the result is never 0, the value for an unassigned id.
    return (h & GENERATED_ID_HASH_MASK) | GENERATED_ID_BIT;
}

}  // namespace

block_id make_generated_block_id(Type block_class, world_tile tile) {
    return generated_id(block_type_to_index(block_class), tile);
}

entity_id make_generated_entity_id(Type entity_class, world_tile tile) {
    // Blocks and entities share the hash, so equal kind indexes on one tile give equal numbers.
    return generated_id(entity_type_to_index(entity_class), tile);
}

bool is_generated_block_id(block_id id) { return (u64(id) & GENERATED_ID_BIT) != 0; }
bool is_generated_entity_id(entity_id id) { return (u64(id) & GENERATED_ID_BIT) != 0; }

void assign_generated_block_id(Block& block) {
    if (block.owner_id != 0) {
        if (block.id == 0)
            block.id = allocate_block_id();
        else
            remember_block_id(block.id);
        return;
    }
    block.id = make_generated_block_id(block.block_type, block.pos);
}

void assign_generated_entity_id(Entity& entity) {
    if (entity.owner_id != 0) {
        if (entity.id == 0)
            entity.id = allocate_entity_id();
        else
            remember_entity_id(entity.id);
        return;
    }
    // The tile comes from the current position, so a second call after the entity has walked to
    // another tile yields another id.
    entity.id = make_generated_entity_id(entity.entity_type, world_to_tile(entity.p, 0));
}

void assign_generated_entity_ids(EntityStorage* storage) {
    if (!storage) return;
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(*storage).for_each([](K& entity) {
            // Tombstones keep the id they were destroyed under.
            if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) assign_generated_entity_id(entity);
        });
    });
}

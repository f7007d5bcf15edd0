// A small world for the item tests: two active chunk groups with READY chunks, helpers that add
// carriers, workshops and stockpiles, and a check that the pool view and the owner view of every
// stack still agree. Each test program runs in a temporary directory of its own, whose class
// default object files give two more kinds a tool capability (Berry cuts wood at 1.5, ItemBed
// at 0.5), so that the tool searches have something to choose between.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/id_counters.h"
#include "game/item/berry.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/stockpile.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace item_tests {

inline std::string tool_file(const char* action, const char* rate) {
    std::string out = "{\n\t\"tool\": {\n\t\t\"capability_count\": 1,\n\t\t\"capabilities\": [\n";
    for (int i = 0; i < 4; ++i) {
        out += "\t\t\t{\n\t\t\t\t\"action\": \"";
        out += i == 0 ? action : "NONE";
        out += "\",\n\t\t\t\t\"work_rate_multiplier\": ";
        out += i == 0 ? rate : "1";
        out += ",\n\t\t\t\t\"power\": ";
        out += i == 0 ? "1" : "0";
        out += i == 3 ? "\n\t\t\t}\n" : "\n\t\t\t},\n";
    }
    out += "\t\t]\n\t}\n}\n";
    return out;
}

// Once per test program: a working directory of its own (removed when the program ends) and
// the item class default objects.
inline void enter_item_test_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    test_support::enter_program_directory("brimlets-items");
    std::filesystem::create_directories("data/CDO");
    std::ofstream("data/CDO/Berry.cdo") << tool_file("WOODCUTTING", "1.5");
    std::ofstream("data/CDO/ItemBed.cdo") << tool_file("WOODCUTTING", "0.5");
    register_item_cdos();
}

inline void reset_item_world() { test_support::reset_test_world(); }

class ItemWorld : public ::testing::Test {
protected:
    void SetUp() override {
        enter_item_test_directory();
        reset_item_world();
        set_item_pool_whole_validation(true);
        g1 = &activate(1);
        g2 = &activate(2);
        c00 = add_chunk(chunk_key(0, 0), *g1);    // tiles (0..31, 0..31)
        c10 = add_chunk(chunk_key(1, 0), *g2);    // tiles (32..63, 0..31)
        cmm = add_chunk(chunk_key(-1, -1), *g1);  // tiles (-32..-1, -32..-1)
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Nothing may reach standard error unasked: no validation report, no sanitizer report.
        std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported, "");
        reset_item_world();
    }

    // What was written to standard error since the last call; capturing goes on.
    static std::string take_stderr() {
        std::string text = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return text;
    }

    static ChunkGroup& activate(u64 id) { return test_support::activate_group(id); }
    // A resident READY chunk in the group; its tiles are left ungenerated (NONE).
    static Chunk* add_chunk(chunk_key key, ChunkGroup& group) {
        return test_support::add_test_chunk(key, &group, ChunkGenerationState::READY, TILE_TYPE::NONE);
    }
    Brimlet* add_carrier(ChunkGroup& group, u64 id, world_tile tile) {
        Brimlet unit;
        unit.id = id;
        unit.p = world_pos(f32(tile.x * 32 + 16), f32(tile.y * 32 + 16));
        Brimlet* stored = entity_storage_add(group.entities, unit);
        register_entity_in_group(id, &group);
        owners.push_back(make_entity_owner(id));
        return stored;
    }
    Workshop* add_workshop(Chunk* chunk, u64 id, world_tile tile) {
        Workshop workshop;
        workshop.id = id;
        workshop.pos = tile;
        Workshop* stored = block_storage_add(chunk->blocks, workshop);
        register_block_in_chunk(id, chunk);
        owners.push_back(make_workshop_owner(id));
        return stored;
    }
    // A stockpile over [start, end) with one free slot per tile, row by row.
    Stockpile* add_stockpile(u64 id, world_tile start, world_tile end) {
        Stockpile stockpile;
        stockpile.id = id;
        stockpile.start = start;
        stockpile.end = end;
        stockpile.capacity = (end.x - start.x) * (end.y - start.y);
        for (s64 y = start.y; y < end.y; ++y) {
            for (s64 x = start.x; x < end.x; ++x) {
                ItemSlot slot;
                slot.owner = make_stockpile_owner(id);
                slot.pos = world_tile(x, y);
                slot.index = s64(stockpile.item_slots.slots.size());
                slot.state = ITEM_SLOT_STATE::NONE;
                stockpile.item_slots.slots.push_back(slot);
            }
        }
        owners.push_back(make_stockpile_owner(id));
        return &stockpiles_by_id.insert_or_assign(stockpile_id(id), stockpile).first->second;
    }

    // A new stack attached to the owner (not persisted); its id, 0 on failure.
    static item_id put(ItemOwner owner, Type kind, s64 count, world_tile tile, player_id player = 0) {
        ItemSpawnResult result = attach_item_to_owner(owner, create_item_stack(kind, count, 0, player), tile, false);
        return result.ok ? result.id : item_id(0);
    }
    static ItemSlotStorage& world_slots(ChunkGroup* group) { return group->world_item_slots; }

    // Both views agree: every pool validates, the locator table holds exactly the pooled stacks,
    // and every occupied slot of every known owner points at a stack whose placement names that
    // owner and that slot.
    void expect_consistent() {
        size_t pooled = 0;
        for (ChunkGroup* group : tilemap.active_groups) {
            EXPECT_TRUE(validate_item_pool(group->id)) << "pool " << u64(group->id);
            pooled += group->item_pool.stacks.size();
        }
        EXPECT_EQ(tilemap.item_locators.size(), pooled);
        std::vector<ItemOwner> all = owners;
        for (ChunkGroup* group : tilemap.active_groups) all.push_back(make_chunk_group_owner(group->id));
        for (const ItemOwner& owner : all) {
            const ItemSlotStorage* storage = resolve_item_slot_storage(owner);
            ASSERT_NE(storage, nullptr);
            for (size_t i = 0; i < storage->slots.size(); ++i) {
                const ItemSlot& slot = storage->slots[i];
                if (slot.stack_id == 0) continue;
                ASSERT_NE(slot_get_stack(&slot), nullptr) << "slot " << i << " of an owner of kind " << int(owner.kind);
                ItemPool* pool = get_item_pool(slot.pool_id);
                const ItemPlacement& placement = pool->placements[size_t(slot.pool_index)];
                EXPECT_EQ(placement.owner, owner);
                EXPECT_EQ(slot.owner, owner);
                EXPECT_EQ(placement.slot_index, s64(i));
            }
        }
    }

    ChunkGroup* g1 = nullptr;
    ChunkGroup* g2 = nullptr;
    Chunk* c00 = nullptr;
    Chunk* c10 = nullptr;
    Chunk* cmm = nullptr;
    std::vector<ItemOwner> owners;
};

}  // namespace item_tests

// The blocks rows of a generated chunk, brought into it at hydration: the overrides and
// tombstones of its generated blocks, then its player-built blocks.
//
// Which members a row's data text gives a kind is said once, by the kind's member table: the
// data column form reads the stored members and never touches the others (an exchange's order
// books, a workshop's item slots). The workshop alone reads its text by its own rules, which
// also rebuild its active recipe; written over a live workshop, that recipe is the one of the
// cycle under way and stays.
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <type_traits>

#include "definitions.h"
#include "engine/format.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_type_names.h"

namespace {

// The base fields a stored row gives its block.
struct StoredBlock {
    block_id id;
    player_id owner;
    world_tile tile;
    s32 health = 0;
    BLOCK_STATE state{};
    f32 build_progress = 0;
    NeededMaterials needed_materials{};
};

// Writes the row's base fields over the block; its flags and checkpoint time stay.
template <class K>
void write_row_fields(K& block, const StoredBlock& row) {
    block.block_type = type_of<K>();
    block.id = row.id;
    block.owner_id = row.owner;
    block.pos = row.tile;
    block.health = row.health;
    block.state = row.state;
    block.needed_materials = row.needed_materials;
    block.build_progress = row.build_progress;
}

template <class K>
void inject(Chunk& chunk, const StoredBlock& row, std::string_view data) {
    K record;  // the compiled defaults, never the class default object
    record.object_type = type_of<Block>();
    write_row_fields(record, row);
    // The reader only sets what the kind's text stores, so the base written first stays; a text
    // that does not read leaves the defaults. The block is still usable from its row.
    (void)block_specialization_from_json(record, data);
    block_storage_add(chunk.blocks, record);
    register_block_in_chunk(row.id, &chunk);
    remember_block_id(row.id);
}

template <class K>
bool apply(Chunk& chunk, const StoredBlock& row, std::string_view data) {
    // A generated id comes from the seed, the kind and the tile: the same id of the same kind is
    // the same generated block.
    K* block = find_block_in_storage_by_id_typed<K>(chunk.blocks, row.id);
    if (!block) return false;
    if constexpr (std::is_same_v<K, Workshop>) {
        Workshop read;
        read.id = row.id;
        if (!data.empty() && workshop_apply_specialization_from_json(&read, data)) {
            block->type = read.type;
            block->workshopstate = read.workshopstate;
            block->orders = std::move(read.orders);
            block->has_active_recipe = read.has_active_recipe;
            block->craft_progress = read.craft_progress;
        }
    } else {
        (void)block_specialization_from_json(*block, data);
    }
    write_row_fields(*block, row);
    // The row may bring a DESTROYED bit, another state or a stamp the walks cannot see.
    raise_notice(chunk.blocks.notices);
    return true;
}

// The columns of a block result, located once; `deleted` only in override results.
struct BlockColumns {
    int id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, deleted;

    BlockColumns(const PGresult* result)
        : id(PQfnumber(result, "id")),
          block_type(PQfnumber(result, "block_type")),
          owner_id(PQfnumber(result, "owner_id")),
          x(PQfnumber(result, "x")),
          y(PQfnumber(result, "y")),
          health(PQfnumber(result, "health")),
          state(PQfnumber(result, "state")),
          build_progress(PQfnumber(result, "build_progress")),
          needed_materials(PQfnumber(result, "needed_materials")),
          data(PQfnumber(result, "data")),
          deleted(PQfnumber(result, "deleted")) {}

    bool found(bool with_owner) const {
        return id >= 0 && block_type >= 0 && (!with_owner || owner_id >= 0) && x >= 0 && y >= 0 && health >= 0 &&
               state >= 0 && build_progress >= 0;
    }
};

// One row as read; texts are views into the result.
struct BlockRow {
    StoredBlock block;
    s64 type_id = 0;
    std::string_view needed_materials;
    std::string_view data;
    bool tombstone = false;
    bool in_range = false;  // false: a value no writer stores
};

std::string_view optional_text(const PGresult* result, int row, int column) {
    return column < 0 ? std::string_view{} : db_text_value(result, row, column);
}

BlockRow decode(const PGresult* result, int row, const BlockColumns& c) {
    BlockRow out;
    s64 id = db_int8_value(result, row, c.id);
    s64 owner = c.owner_id < 0 ? 0 : db_int8_value(result, row, c.owner_id);
    s64 health = db_int8_value(result, row, c.health);
    s64 state = db_int8_value(result, row, c.state);
    out.type_id = db_int8_value(result, row, c.block_type);
    out.block.id = block_id(u64(id));
    out.block.owner = player_id(u64(owner));
    out.block.tile = world_tile(db_int8_value(result, row, c.x), db_int8_value(result, row, c.y));
    out.block.health = s32(health);
    out.block.state = BLOCK_STATE(u8(state));
    out.block.build_progress = db_float4_value(result, row, c.build_progress);
    out.needed_materials = optional_text(result, row, c.needed_materials);
    out.data = optional_text(result, row, c.data);
    out.tombstone = optional_text(result, row, c.deleted) == "true";
    out.in_range = id > 0 && owner >= 0 && health >= std::numeric_limits<s32>::min() &&
                   health <= std::numeric_limits<s32>::max() && state >= 0 && state <= 255;
    return out;
}

bool data_reads(std::string_view data) { return data.empty() || nlohmann::json::accept(data); }

// The class of the row's type id; null when the table has none.
Type row_class(const DbState& state, s64 type_id) {
    Type type = db_block_type_from_id(state, type_id);
    return type == type_of<Empty>() ? Type{} : type;
}

// The materials of the row, after the two warnings on its JSON texts that both passes give.
NeededMaterials checked_materials(std::string_view operation, const BlockRow& row) {
    NeededMaterialsRead materials = block_needed_materials_from_json(row.needed_materials);
    if (!materials.ok)
        log_warning(TOPIC_DATABASE, "%: malformed needed_materials JSON for block % at %; using none.", operation,
                    row.block.id, row.block.tile);
    if (!data_reads(row.data))
        log_warning(TOPIC_DATABASE, "%: malformed data JSON for block % at %; specialization dropped.", operation,
                    row.block.id, row.block.tile);
    return materials.ok ? materials.materials : NeededMaterials{};
}

}  // namespace

void db_inject_block(Chunk* chunk, Type block_type, block_id id, player_id owner, world_tile tile, s32 health,
                     BLOCK_STATE state, f32 build_progress, const NeededMaterials& needed_materials,
                     std::string_view data) {
    if (!chunk || find_block_in_storage_by_pos(chunk->blocks, tile)) return;
    StoredBlock row{id, owner, tile, health, state, build_progress, needed_materials};
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (block_type == type_of<K>()) inject<K>(*chunk, row, data);
    });
}

bool db_apply_block_to_existing(Chunk* chunk, Type block_type, block_id id, player_id owner, world_tile tile,
                                s32 health, BLOCK_STATE state, f32 build_progress,
                                const NeededMaterials& needed_materials, std::string_view data) {
    if (!chunk) return false;
    StoredBlock row{id, owner, tile, health, state, build_progress, needed_materials};
    bool applied = false;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (block_type == type_of<K>()) applied = apply<K>(*chunk, row, data);
    });
    return applied;
}

void db_apply_generated_block_overrides_for_chunk(DbState& state, chunk_key key, PGresult* prefetched,
                                                  bool allow_query) {
    Chunk* chunk = db_chunk_to_hydrate(key, prefetched, false);
    if (!chunk) return;
    DbParams params;
    db_add_chunk_tile_rectangle(params, key);
    DbChunkRead read = db_read_chunk_rows(state, prefetched, allow_query, CHUNK_GENERATED_BLOCK_OVERRIDES_SQL, params,
                                          "apply", "blocks.generated", format("chunk=%", key));
    PGresult* result = read.result;
    if (!result) return;

    s64 patched = 0, tombstoned = 0, skipped = 0;
    BlockColumns columns(result);
    int rows = PQntuples(result);
    for (int index = 0; columns.found(false) && index < rows; ++index) {
        BlockRow row = decode(result, index, columns);
        const StoredBlock& block = row.block;
        Type type = row_class(state, row.type_id);
        if (!row.in_range) {
            ++skipped;
            continue;
        }
        if (!type) {
            log_warning(TOPIC_DATABASE,
                        "apply.blocks.generated: block % at % has unknown block_type id=% (not in registry); skipping.",
                        block.id, block.tile, row.type_id);
            ++skipped;
            continue;
        }
        NeededMaterials materials = checked_materials("apply.blocks.generated", row);
        if (row.tombstone) {
            // The stored row already is the tombstone: writing it again would change nothing.
            (void)destroy_block_from_chunk(block.tile, block.id, BlockRowChange::LEAVE);
            ++tombstoned;
            continue;
        }
        // Override rows carry no owner: generated blocks belong to the world owner.
        if (db_apply_block_to_existing(chunk, type, block.id, 0, block.tile, block.health, block.state,
                                       block.build_progress, materials, row.data)) {
            ++patched;
            log_verbose(TOPIC_DATABASE, "apply.blocks.generated patched id=% type=% pos=% health=% state=%", block.id,
                        type, block.tile, block.health, block.state);
        } else {
            log_warning(TOPIC_DATABASE,
                        "apply.blocks.generated: override for % block id=% at % did not match current worldgen; "
                        "skipping.",
                        type, block.id, block.tile);
            ++skipped;
        }
    }
    PQclear(result);
    db_log_finish("apply", "blocks.generated", rows,
                  format("chunk=% patched=% tombstoned=% skipped=%", key, patched, tombstoned, skipped), read.start);
}

void db_read_blocks_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query) {
    Chunk* chunk = db_chunk_to_hydrate(key, prefetched, false);
    if (!chunk) return;
    DbParams params;
    db_add_chunk_tile_rectangle(params, key);
    DbChunkRead read =
        db_read_chunk_rows(state, prefetched, allow_query, CHUNK_PLAYER_BLOCKS_SQL, params, "blocks", format("chunk=%", key));
    PGresult* result = read.result;
    if (!result) return;

    BlockColumns columns(result);
    int rows = PQntuples(result);
    for (int index = 0; columns.found(true) && index < rows; ++index) {
        BlockRow row = decode(result, index, columns);
        const StoredBlock& block = row.block;
        if (!row.in_range) continue;
        Type type = row_class(state, row.type_id);
        if (!type) {
            log_warning(TOPIC_DATABASE,
                        "read.blocks: block % at % has unknown block_type id=% (not in registry); skipping.", block.id,
                        block.tile, row.type_id);
            continue;
        }
        NeededMaterials materials = checked_materials("read.blocks", row);
        if (const Block* existing = find_block_in_storage_by_pos(chunk->blocks, block.tile)) {
            log_warning(TOPIC_DATABASE, "read.blocks: block % type=% at % overlaps existing block % type=%; skipping.",
                        block.id, type, block.tile, existing->id, existing->block_type);
            continue;
        }
        db_inject_block(chunk, type, block.id, block.owner, block.tile, block.health, block.state,
                        block.build_progress, materials, row.data);
        // The row exists, DESTROYED or not: so the frame flush deletes a destroyed block's row
        // instead of leaving it to bring the block back at every start.
        if (Block* injected = get_block_from_chunk_raw(block.tile, block.id)) injected->db_saved = true;
    }
    PQclear(result);
    db_log_finish("read", "blocks", rows, "", read.start);
}

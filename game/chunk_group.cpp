// Chunk groups: the eight threads that step the world, their frame barriers, the choice of a
// group for a new chunk, and the per-frame hand-over of entities and stacks between groups.
#include <atomic>

#include "definitions.h"
#include "engine/assert.h"
#include "engine/context.h"
#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "game/block/block.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/shared_members.h"
#include "game/task/craft_task.h"
#include "game/task/task.h"

Barrier chunk_group_start_barrier;
Barrier chunk_group_end_barrier;
f64 chunk_group_time_scale = 1.0;

namespace {

constexpr s32 BARRIER_PARTICIPANTS = TILEMAP_GROUP_COUNT + 1;

// Set by init_tilemap, cleared by shutdown_chunk_groups: whether the barriers have their eight
// group threads. Main thread only.
bool groups_running = false;
// The verbosity of the thread that started the groups, which the group threads take over (the
// thread layer starts every thread at the lowest).
std::atomic<s32> group_thread_verbosity{VERBOSITY_VERY_VERBOSE};

// A unit of another group may strike the animal down while this group steps it.
bool destroyed(const Entity& entity) { return has_flag(shared_load(entity.lifecycle_state), ENTITY_STATE::DESTROYED); }

template <class K>
void update_live_entities(ChunkGroup& group, f32 dt) {
    storage_array<K>(group.entities).for_each([dt](K& entity) {
        if (!destroyed(entity)) update(entity, dt);
    });
}

void set_frame_counts(ChunkGroup& group) {
    group.perf_chunk_count = s64(group.chunks.size());
    group.perf_entity_count = group.entities.count;
    std::lock_guard lock(item_pools_mutex);
    group.perf_item_count = s64(group.item_pool.stacks.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Threads and barriers

void init_tilemap(Tilemap& map) {
    BRIM_ASSERT(&map == &tilemap, "init_tilemap on a tile map other than the one of the process");
    BRIM_ASSERT(!groups_running, "init_tilemap while the chunk-group threads are running");
    map.next_generation_serial = 1;
    init_barrier(chunk_group_start_barrier, BARRIER_PARTICIPANTS);
    init_barrier(chunk_group_end_barrier, BARRIER_PARTICIPANTS);
    group_thread_verbosity.store(context.verbosity);
    for (s32 i = 0; i < TILEMAP_GROUP_COUNT; ++i) {
        map.groups[i].id = chunk_group_id(u64(i + 1));
        init_chunk_group(map.groups[i]);
    }
    groups_running = true;
}

void init_chunk_group(ChunkGroup& group) {
    // The barriers count nine participants: without this thread every frame would wait forever.
    bool started =
        thread_start(group.thread, "", chunk_group_main, &group, CHUNK_GROUP_TEMPORARY_STORAGE);
    BRIM_ASSERT(started, "chunk group % thread could not be created", group.id);
}

bool chunk_groups_running() { return groups_running; }

void chunk_group_main(void* data) {
    ChunkGroup& group = *static_cast<ChunkGroup*>(data);
    // The thread layer copied the starter's logger and topic mask; the verbosity is the
    // starter's too, so verbose lines of the step are kept as on the main thread.
    context.verbosity = group_thread_verbosity.load();
    random_seed(u64(group.id));
    for (;;) {
        wait(chunk_group_start_barrier);
        if (group.should_exit) break;
        if (group.active) chunk_group_frame(group);
        // Packets built during the frame have been copied by ENet and log lines by the ring.
        reset_temporary_storage();
        wait(chunk_group_end_barrier);
    }
    // The main thread's shut-down waits at the end barrier once more.
    wait(chunk_group_end_barrier);
}

void run_chunk_groups(f64 dt) {
    BRIM_ASSERT(groups_running, "run_chunk_groups without chunk-group threads");
    u64 frame = frame_counter.load();
    for (ChunkGroup& group : tilemap.groups) {
        group.frame_dt = dt;
        group.perf_frame = frame;
        group.perf_total_ms = 0;
        group.perf_pre_ms = 0;
        group.perf_update_ms = 0;
        group.perf_post_ms = 0;
        group.perf_step_count = 0;
        set_frame_counts(group);
    }
    wait(chunk_group_start_barrier);
    wait(chunk_group_end_barrier);
}

void shutdown_chunk_groups() {
    if (!groups_running) return;
    for (ChunkGroup& group : tilemap.groups) group.should_exit = true;
    wait(chunk_group_start_barrier);
    wait(chunk_group_end_barrier);
    for (ChunkGroup& group : tilemap.groups) thread_join(group.thread);
    groups_running = false;
}

void reset_tilemap_record() {
    BRIM_ASSERT(!groups_running, "reset_tilemap_record while the chunk-group threads are running");
    reset_tilemap_chunk_storage();
    tilemap.next_generation_serial = 0;
    tilemap.entity_group_registry.clear();
    tilemap.block_locations.clear();
    {
        std::lock_guard lock(item_pools_mutex);
        tilemap.item_locators.clear();
        for (ChunkGroup& group : tilemap.groups) {
            group.item_pool = ItemPool{};
            group.world_item_slots = ItemSlotStorage{};
        }
    }
    for (ChunkGroup& group : tilemap.groups) {
        group.id = 0;
        group.active = false;
        group.chunks.clear();
        reset_entity_storage(group.entities);
        group.accumulator = 0;
        group.gt = 0;
        group.frame_dt = 0;
        group.should_exit = false;
        group.perf_frame = 0;
        group.perf_total_ms = group.perf_pre_ms = group.perf_update_ms = group.perf_post_ms = 0;
        group.perf_step_count = group.perf_chunk_count = group.perf_entity_count = group.perf_item_count = 0;
        group.thread = Thread{};
    }
    tilemap.active_groups.clear();
}

// ---------------------------------------------------------------------------------------------
// The group frame

void chunk_group_frame(ChunkGroup& group) {
    f64 t0 = perf_now();
    group.accumulator += group.frame_dt;

    f64 phase = perf_now();
    pre_update_chunk_group(group);
    group.perf_pre_ms = perf_elapsed_ms(phase);

    phase = perf_now();
    f64 step = CHUNK_GROUP_STEP * chunk_group_time_scale;
    f32 step_f32 = f32(chunk_group_time_scale) * f32(CHUNK_GROUP_STEP);
    s64 steps = 0;
    // Strictly greater: a frame of exactly one step leaves it in the accumulator.
    while (group.accumulator > step) {
        update_chunk_group(group, step_f32);
        group.accumulator -= step;
        group.gt += step;
        ++steps;
    }
    group.perf_update_ms = perf_elapsed_ms(phase);

    phase = perf_now();
    post_update_chunk_group(group);
    group.perf_post_ms = perf_elapsed_ms(phase);

    group.perf_total_ms = (perf_now() - t0) * 1000.0;
    group.perf_step_count = steps;
    set_frame_counts(group);
}

void pre_update_chunk_group(ChunkGroup& group) {
    for (chunk_key key : group.chunks)
        if (Chunk* chunk = get_chunk(key)) pre_update_chunk(*chunk);
}

void pre_update_chunk(Chunk& chunk) {
    storage_array<Workshop>(chunk.blocks).for_each([](Workshop& workshop) {
        // A craft cycle of a unit in another group changes the workshop's orders and craft state
        // under the task guard: the walk of the orders must not overlap it.
        std::lock_guard guard(task_system_mutex);
        for (CraftOrder& order : workshop.orders) {
            if (order.state != CRAFT_ORDER_STATE::NONE) continue;
            if (has_flag(workshop.state, BLOCK_STATE::BUILDING)) continue;
            if (workshop.workshopstate != WORKSHOP_STATE::IDLE) continue;
            bool wanted = order.type == CRAFT_ORDER_TYPE::INFINITE ||
                          (order.type == CRAFT_ORDER_TYPE::MANY && order.amount >= 1);
            if (!wanted) continue;
            // Only the first recipe with the output is considered; later ones are not tried.
            const Recipe* recipe = get_recipe(order.item_type);
            if (!recipe || recipe->workshop_type != workshop.type) continue;
            Player* owner = get_player(workshop.owner_id);
            if (!owner || !owner->task_manager) continue;
            Task* task = add_craft_task(owner->task_manager, &workshop, &order, workshop.owner_id);
            if (!task) continue;
            send_replication_init_task_with_children(task);
            order.state = CRAFT_ORDER_STATE::INPROGRESS;
            order.dirty = true;
            send_replication_update_craftorder(workshop.id, workshop.pos, order);
        }
    });
}

void update_chunk_group(ChunkGroup& group, f32 dt) {
    update_live_entities<Cow>(group, dt);
    update_live_entities<Brimlet>(group, dt);
    update_live_entities<Pig>(group, dt);
    for (chunk_key key : group.chunks)
        if (Chunk* chunk = get_chunk(key)) update_chunk(*chunk, dt);
}

void update_chunk(Chunk& chunk, f32 dt) { update_chunk_blocks(chunk, dt); }

void post_update_chunk_group(ChunkGroup& group) {
    for (chunk_key key : group.chunks)
        if (Chunk* chunk = get_chunk(key)) post_update_chunk(*chunk);
}

void post_update_chunk(Chunk& chunk) { (void)chunk; }

bool are_chunks_connected(const ChunkGroup& a, const ChunkGroup& b) {
    (void)a;
    (void)b;
    return false;
}

void merge_groups(ChunkGroup& into, ChunkGroup& from) {
    (void)into;
    (void)from;
}

// ---------------------------------------------------------------------------------------------
// Choice of group

NeighbouringChunks get_neighbouring_chunks(chunk_key key) {
    NeighbouringChunks out;
    out.chunks[0] = get_chunk(chunk_key(key.x, key.y + 1));
    out.chunks[1] = get_chunk(chunk_key(key.x, key.y - 1));
    out.chunks[2] = get_chunk(chunk_key(key.x + 1, key.y));
    out.chunks[3] = get_chunk(chunk_key(key.x - 1, key.y));
    return out;
}

ChunkGroup* activate_new_group() {
    for (ChunkGroup& group : tilemap.groups) {
        if (group.active) continue;
        group.active = true;
        group.accumulator = 0;
        group.gt = 0;
        tilemap.active_groups.push_back(&group);
        return &group;
    }
    return nullptr;
}

ChunkGroup* least_loaded_active_group() {
    ChunkGroup* best = nullptr;
    for (ChunkGroup* group : tilemap.active_groups)
        if (group && (!best || group->chunks.size() < best->chunks.size())) best = group;
    return best;
}

ChunkGroup* pick_group_for_chunk(const Chunk& chunk) {
    ChunkGroup* best = nullptr;
    for (Chunk* neighbour : get_neighbouring_chunks(chunk.key).chunks) {
        if (!neighbour || !neighbour->group) continue;
        ChunkGroup* group = neighbour->group;
        if (s64(group->chunks.size()) >= CHUNK_GROUP_SOFT_CAP) continue;
        if (!best || group->chunks.size() > best->chunks.size()) best = group;
    }
    if (best) return best;
    if (ChunkGroup* fresh = activate_new_group()) return fresh;
    return least_loaded_active_group();
}

void add_chunk_to_a_group_or_make_a_new_one(Chunk& chunk) {
    ChunkGroup* group = pick_group_for_chunk(chunk);
    BRIM_ASSERT(group, "no chunk group available for chunk %", chunk.key);
    group->chunks.push_back(chunk.key);
    chunk.group = group;
    chunk.chunk_group = group->id;
}

// ---------------------------------------------------------------------------------------------
// Hand-over between groups

void migrate_group_crossers() {
    for (ChunkGroup* group : tilemap.active_groups) {
        migrate_entities_out(group);
        migrate_items_out(group);
    }
}

// Task seeking at the scale of a busy server: 500 idle worker units of ten players (50 each,
// spread over eight active chunk groups), 1,000 roots in the players' queues (wood-cuts within
// range, mines, builds with a site haul, crafts with a Log haul and a Berry haul) and 2,000
// world stacks (Logs, Berries, Axes) on distinct tiles.
//
// Figures: every unit seeking in turn on one thread (assignments per second, the cost of one
// seek, mean and p99, timed per call); one frame in which every unit seeks from eight threads
// at once, one per group (seeking takes the task guard, so this measures its contention too, and
// a call's time there includes its wait for the guard);
// the stack searches alone, the part of a seek that grows with the world's stacks. Beside the
// seeks, the simplest correct form of a seek: plain scans of every player's task storage for
// each id and one linear pass over every world stack per search.
//
// Every iteration starts from the same world: the units idle, the tasks QUEUED with no claims
// and no retry time, the queues in their first order and the stacks unreserved.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_world.h"
#include "engine/context.h"
#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/task/task.h"
#include "game/task/task_assign.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_seek.h"

namespace {

constexpr s64 GROUPS = 8;
constexpr s64 PLAYERS = 10;
constexpr s64 UNITS_PER_PLAYER = 50;
constexpr s64 ROOTS_PER_PLAYER = 100;
constexpr s64 LOG_STACKS = 1000;
constexpr s64 BERRY_STACKS = 800;
constexpr s64 AXE_STACKS = 200;
// Sixteen chunks in a 4 x 4 block, two per group: every tile lies within 128 x 128 tiles.
constexpr s64 CHUNKS_PER_AXIS = 4;
constexpr s64 WORLD_TILES = CHUNKS_PER_AXIS * CHUNK_TILES;

using Clock = std::chrono::steady_clock;
using SeekFn = void (*)(Brimlet&);

f64 seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<f64>(to - from).count();
}

struct World {
    std::vector<std::vector<Brimlet*>> units_by_group;
    std::vector<Brimlet*> units;  // group by group
    std::vector<Task*> tasks;
    std::vector<BuildsiteHaulTask*> site_hauls;
    std::vector<CraftHaulTask*> craft_hauls;
    std::vector<item_id> stacks;
    std::vector<std::vector<task_id>> first_queues;  // by player, player 1 first
    bool baseline_agrees = false;
};

World world_state;

s64 random_below(s64 n) { return std::min(n - 1, s64(random_unit_f32() * f32(n))); }

// A tile of the centre, within 128 tiles of every tile of the world.
world_tile central_tile() { return world_tile(48 + random_below(32), 48 + random_below(32)); }
world_tile any_tile() { return world_tile(random_below(WORLD_TILES), random_below(WORLD_TILES)); }

template <class K>
K fresh_task(player_id owner, world_tile location) {
    K record;
    init_task(record, owner, 0);
    record.location = location;
    return record;
}

CraftHaulTask craft_haul(player_id owner, world_tile location, Type kind, s32 amount) {
    CraftHaulTask record = fresh_task<CraftHaulTask>(owner, location);
    record.item_type = kind;
    record.itemamount = amount;
    return record;
}

// A player's roots, ten to a round: three wood-cuts, two mines, two builds, three crafts.
void add_player_tasks(World& w, Player& player) {
    TaskManager& manager = *player.task_manager;
    const player_id owner = player.id;
    for (s64 n = 0; n < ROOTS_PER_PLAYER; ++n) {
        switch (n % 10) {
            case 0:
            case 4:
            case 8:
                w.tasks.push_back(task_add_root(manager, fresh_task<WoodCutTask>(owner, central_tile())));
                break;
            case 1:
            case 6:
                w.tasks.push_back(task_add_root(manager, fresh_task<MineOreTask>(owner, any_tile())));
                break;
            case 2:
            case 7: {
                world_tile site = any_tile();
                BuildTask* build = task_add_root(manager, fresh_task<BuildTask>(owner, site));
                BuildsiteHaulTask* haul = task_add_child(manager, build->id, fresh_task<BuildsiteHaulTask>(owner, site));
                w.tasks.push_back(build);
                w.tasks.push_back(haul);
                w.site_hauls.push_back(haul);
                break;
            }
            default: {
                world_tile workshop = any_tile();
                CraftTask record = fresh_task<CraftTask>(owner, workshop);
                record.item_type = type_of<Axe>();
                CraftTask* craft = task_add_root(manager, record);
                w.tasks.push_back(craft);
                for (CraftHaulTask input : {craft_haul(owner, workshop, type_of<Log>(), 2),
                                            craft_haul(owner, workshop, type_of<Berry>(), 1)}) {
                    CraftHaulTask* haul = task_add_child(manager, craft->id, input);
                    w.tasks.push_back(haul);
                    w.craft_hauls.push_back(haul);
                }
                break;
            }
        }
    }
    w.first_queues.push_back(manager.taskqueue);
}

// The units idle, the tasks QUEUED with no claims and no retry time, the queues as first built,
// the stacks unreserved.
void restore_world(World& w) {
    std::lock_guard guard(task_system_mutex);
    for (Brimlet* unit : w.units) {
        unit->assigned = false;
        unit->taskid = 0;
        unit->state = BRIMLET_STATE::IDLE;
        unit->dirty = false;
    }
    for (Task* task : w.tasks) {
        task->state = TASK_STATE::QUEUED;
        task->assigned_brimlet_id = 0;
        task->claimed_tool_id = 0;
        task->next_assignment_attempt_time = 0;
        task->dirty = false;
    }
    for (BuildsiteHaulTask* haul : w.site_hauls) {
        haul->has_found_item = false;
        haul->itemid = 0;
    }
    for (CraftHaulTask* haul : w.craft_hauls) {
        haul->has_found_item = false;
        haul->itemid = 0;
    }
    for (s64 p = 0; p < PLAYERS; ++p) get_player(player_id(u64(p + 1)))->task_manager->taskqueue = w.first_queues[size_t(p)];
    std::lock_guard lock(item_pools_mutex);
    for (item_id id : w.stacks) {
        ItemStack* stack = get_item_raw(id);
        stack->state &= ~ITEM_STATE::RESERVED;
        stack->dirty = false;
    }
}

s64 assigned_units(const World& w) {
    s64 count = 0;
    for (const Brimlet* unit : w.units) count += unit->assigned ? 1 : 0;
    return count;
}

// The searches behind a frame's assignments (in this world no seek defers a root, so every
// search made ends in an assignment): a wood-cut's or a mine's seek scans for a tool, a haul's
// for a stack.
struct SearchCounts {
    s64 tool = 0;
    s64 stack = 0;
};

SearchCounts searches_behind_assignments(const World& w) {
    SearchCounts counts;
    for (const Task* task : w.tasks) {
        if (task->state != TASK_STATE::ASSIGNED) continue;
        if (task->task_type == type_of<WoodCutTask>() || task->task_type == type_of<MineOreTask>()) ++counts.tool;
        if (task->task_type == type_of<BuildsiteHaulTask>() || task->task_type == type_of<CraftHaulTask>())
            ++counts.stack;
    }
    return counts;
}

// ---------------------------------------------------------------------------------------------
// The simplest correct form of a seek: the same walk of the queue, with every task id looked up
// by scanning every player's whole task storage and every stack search one linear pass over
// every world stack, keeping the best.

namespace simplest {

Task* find_task(task_id id) {
    if (id == 0) return nullptr;
    for (Player& player : players.records) {
        if (!player.task_manager || !player.task_manager->tasks) continue;
        if (Task* found = find_task_in_storage(*player.task_manager->tasks, id)) return found;
    }
    return nullptr;
}

TaskManager* find_manager(task_id id) {
    for (Player& player : players.records) {
        if (!player.task_manager || !player.task_manager->tasks) continue;
        if (find_task_in_storage(*player.task_manager->tasks, id)) return player.task_manager;
    }
    return nullptr;
}

bool active(const Task* task) {
    return task && (task->state == TASK_STATE::QUEUED || task->state == TASK_STATE::ASSIGNED ||
                    task->state == TASK_STATE::RUNNING);
}

Task* next_subtask(Task* task) {
    if (!task || task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) return nullptr;
    for (task_id child_id : task->children) {
        Task* child = find_task(child_id);
        if (!child) continue;
        if (Task* found = next_subtask(child)) return found;
        if (active(child)) return nullptr;
    }
    return task->state == TASK_STATE::QUEUED ? task : nullptr;
}

bool free_stack(const ItemStack& stack, player_id owner) {
    return (stack.owner_id == owner || stack.owner_id == 0) && !has_flag(stack.state, ITEM_STATE::DESTROYED) &&
           !has_flag(stack.state, ITEM_STATE::RESERVED);
}

f32 tile_distance(world_tile from, world_tile to) {
    f32 dx = f32(to.x) * 32.0f - f32(from.x) * 32.0f;
    f32 dy = f32(to.y) * 32.0f - f32(from.y) * 32.0f;
    return f32(std::sqrt(f64(dx * dx + dy * dy)));
}

void reserve(ItemStack& stack) {
    stack.state |= ITEM_STATE::RESERVED;
    stack.dirty = true;
}

// The nearest free stack of the kind with at least one item, reserved; 0 when none.
item_id take_nearest_stack(Type kind, player_id owner, world_tile from) {
    std::lock_guard lock(item_pools_mutex);
    ItemStack* best = nullptr;
    f32 best_distance = std::numeric_limits<f32>::infinity();
    for (const ChunkGroup* group : tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            ItemStack* stack = slot_get_stack(&slot);
            if (!stack || stack->item_type != kind || stack->count < 1 || !free_stack(*stack, owner)) continue;
            f32 d = tile_distance(from, slot.pos);
            if (d < best_distance) {
                best = stack;
                best_distance = d;
            }
        }
    }
    if (!best) return 0;
    reserve(*best);
    return best->id;
}

// The free tool with the highest multiplier, then the nearest, reserved; 0 when none.
item_id take_best_tool(TOOL_ACTION action, player_id owner, world_tile from, s32 minimum_power) {
    std::lock_guard lock(item_pools_mutex);
    ItemStack* best = nullptr;
    f32 best_rate = 0;
    f32 best_distance = 0;
    for (const ChunkGroup* group : tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            ItemStack* stack = slot_get_stack(&slot);
            if (!stack || !free_stack(*stack, owner)) continue;
            const ToolCapability* capability = item_tool_capability(stack->item_type, action, minimum_power);
            if (!capability) continue;
            f32 d = tile_distance(from, slot.pos);
            f32 rate = capability->work_rate_multiplier;
            if (!best || rate > best_rate || (rate == best_rate && d < best_distance)) {
                best = stack;
                best_rate = rate;
                best_distance = d;
            }
        }
    }
    if (!best) return 0;
    reserve(*best);
    return best->id;
}

bool live(item_id id) {
    if (id == 0) return false;
    std::lock_guard lock(item_pools_mutex);
    const ItemStack* stack = get_item_raw(id);
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED);
}

void release_tool(Task& task) {
    if (task.claimed_tool_id == 0) return;
    std::lock_guard lock(item_pools_mutex);
    ItemStack* tool = get_item_raw(task.claimed_tool_id);
    if (tool && !has_flag(tool->state, ITEM_STATE::DESTROYED)) {
        tool->state &= ~ITEM_STATE::RESERVED;
        tool->dirty = true;
    }
    task.claimed_tool_id = 0;
}

// True when a REQUIRED tool is missing.
bool claim_tool(Task& leaf, const Brimlet& unit) {
    const TaskToolSpec& tool = leaf.tool;
    if (tool.requirement == TASK_TOOL_REQUIREMENT::NONE || tool.action == TOOL_ACTION::NONE) return false;
    if (equipped_tool(&unit, tool.action, tool.minimum_power)) {
        release_tool(leaf);
        return false;
    }
    item_id owned = take_best_tool(tool.action, unit.owner_id, leaf.location, tool.minimum_power);
    if (owned != 0) {
        release_tool(leaf);
        leaf.claimed_tool_id = owned;
        return false;
    }
    return tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED;
}

template <class Haul>
bool claim_haul(Haul& haul, Type kind, player_id owner) {
    if (haul.has_found_item && live(haul.itemid)) return true;
    haul.itemid = take_nearest_stack(kind, owner, haul.location);
    haul.has_found_item = haul.itemid != 0;
    return haul.has_found_item;
}

enum class Availability { AVAILABLE, UNAVAILABLE, DROPPED };

Availability availability(Task& leaf, const Brimlet& unit) {
    bool tool_missing = claim_tool(leaf, unit);
    bool item_available = true;
    if (leaf.task_type == type_of<BuildsiteHaulTask>()) {
        item_available = claim_haul(static_cast<BuildsiteHaulTask&>(leaf), type_of<Log>(), unit.owner_id);
    } else if (leaf.task_type == type_of<CraftHaulTask>()) {
        auto& haul = static_cast<CraftHaulTask&>(leaf);
        if (!haul.item_type) {
            const Task* parent = find_task(haul.parent_id);
            block_id workshop_id;
            craftorder_id order_id;
            if (parent && parent->task_type == type_of<CraftTask>()) {
                workshop_id = static_cast<const CraftTask&>(*parent).workshopid;
                order_id = static_cast<const CraftTask&>(*parent).craftorderid;
            }
            task_cancel(&haul, "haul failed", 0);
            if (Workshop* workshop = get_workshop_globally(workshop_id)) fail_craft_order_cycle(workshop, order_id);
            return Availability::DROPPED;
        }
        item_available = claim_haul(haul, haul.item_type, unit.owner_id);
    } else if (leaf.task_type == type_of<ExchangeDepositTask>()) {
        const auto& deposit = static_cast<const ExchangeDepositTask&>(leaf);
        std::lock_guard lock(item_pools_mutex);
        const ItemStack* stack = get_item_raw(deposit.itemid);
        item_available =
            stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->owner_id == deposit.owner_id;
    }
    return item_available && !tool_missing ? Availability::AVAILABLE : Availability::UNAVAILABLE;
}

void move_to_back(std::vector<task_id>& queue, size_t index) {
    task_id root = queue[index];
    queue.erase(queue.begin() + std::ptrdiff_t(index));
    queue.push_back(root);
}

void assign(Task& task, Brimlet& unit) {
    if (TaskManager* manager = find_manager(task.id)) {
        auto& queue = manager->taskqueue;
        auto it = std::find(queue.begin(), queue.end(), task.id);
        if (it != queue.end()) queue.erase(it);
    }
    task.state = TASK_STATE::ASSIGNED;
    task.dirty = true;
    task.assigned_brimlet_id = unit.id;
    unit.assigned = true;
    std::atomic_ref<task_id>(unit.taskid).store(task.id, std::memory_order_release);
    unit.dirty = true;
    (void)db_upsert_task(task);
}

void seek(Brimlet& unit) {
    std::lock_guard guard(task_system_mutex);
    Player* owner = get_player(unit.owner_id);
    if (!owner || !owner->task_manager) return;
    std::vector<task_id>& queue = owner->task_manager->taskqueue;
    const f64 now = task_seek_clock();
    size_t index = 0;
    while (index < queue.size()) {
        const task_id root_id = queue[index];
        Task* root = find_task(root_id);
        if (!active(root)) {
            queue.erase(queue.begin() + std::ptrdiff_t(index));
            continue;
        }
        Task* leaf = next_subtask(root);
        if (!leaf || leaf->next_assignment_attempt_time > now) {
            ++index;
            continue;
        }
        if (leaf->task_type == type_of<WoodCutTask>()) {
            f32 dx = unit.p.x - f32(leaf->location.x) * f32(TILE_SIZE);
            f32 dy = unit.p.y - f32(leaf->location.y) * f32(TILE_SIZE);
            f32 tiles = f32(std::sqrt(f64(dx * dx + dy * dy))) * (1.0f / f32(TILE_SIZE));
            if (tiles > WOOD_CUTTING_RANGE_TILES) {
                ++index;
                continue;
            }
        }
        Availability answer = availability(*leaf, unit);
        if (answer == Availability::DROPPED) {
            if (active(root)) ++index;
            continue;
        }
        if (answer == Availability::UNAVAILABLE) {
            if (leaf->tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED) {
                ++index;
                continue;
            }
            defer_task_assignment_retry(leaf, now);
            move_to_back(queue, index);
            continue;
        }
        if (leaf->state != TASK_STATE::QUEUED) {
            ++index;
            continue;
        }
        assign(*leaf, unit);
        if (leaf != root) {
            auto at = std::find(queue.begin(), queue.end(), root_id);
            if (at != queue.end()) move_to_back(queue, size_t(at - queue.begin()));
        }
        return;
    }
}

}  // namespace simplest

// ---------------------------------------------------------------------------------------------
// The world

struct Outcome {
    std::vector<task_id> unit_tasks;  // by unit, group by group
    s64 assignments = 0;
};

Outcome seek_in_turn(World& w, SeekFn seek) {
    restore_world(w);
    for (Brimlet* unit : w.units) seek(*unit);
    Outcome outcome;
    for (const Brimlet* unit : w.units) outcome.unit_tasks.push_back(unit->taskid);
    outcome.assignments = assigned_units(w);
    restore_world(w);
    return outcome;
}

bool build_world(World& w) {
    register_item_cdos();
    register_entity_cdos();
    register_task_cdos();
    reset_tilemap_record();
    tilemap.next_generation_serial = 1;
    for (s32 i = 0; i < TILEMAP_GROUP_COUNT; ++i) tilemap.groups[i].id = chunk_group_id(u64(i + 1));
    for (s64 c = 0; c < CHUNKS_PER_AXIS * CHUNKS_PER_AXIS; ++c) {
        chunk_key key(s32(c % CHUNKS_PER_AXIS), s32(c / CHUNKS_PER_AXIS));
        Chunk* chunk = init_chunk(key);
        if (!chunk) return false;
        std::fill(std::begin(chunk->tiles), std::end(chunk->tiles), TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::READY;
        bench_world::put_chunk_in_group(*chunk, tilemap.groups[c / 2]);
    }
    random_seed(7);

    // The players with their managers (the table frees them) and their units: player p's unit n
    // in group n mod 8, anywhere in the group's two chunks.
    w.units_by_group.assign(size_t(GROUPS), {});
    u64 next_unit = 1;
    for (s64 p = 0; p < PLAYERS; ++p) {
        Player record;
        record.id = u64(p + 1);
        record.username = "player" + std::to_string(p + 1);
        record.task_manager = create_task_manager();
        Player* player = put_player(record);
        for (s64 n = 0; n < UNITS_PER_PLAYER; ++n) {
            s64 g = n % GROUPS;
            ChunkGroup& group = tilemap.groups[g];
            chunk_key key = group.chunks[size_t(random_below(2))];
            Brimlet unit;
            unit.id = next_unit++;
            unit.owner_id = player->id;
            unit.p = world_pos(f32(key.x) * f32(CHUNK_WORLD_SIZE) + random_unit_f32() * f32(CHUNK_WORLD_SIZE - 1),
                               f32(key.y) * f32(CHUNK_WORLD_SIZE) + random_unit_f32() * f32(CHUNK_WORLD_SIZE - 1));
            Brimlet* stored = entity_storage_add(group.entities, unit);
            register_entity_in_group(unit.id, &group);
            w.units_by_group[size_t(g)].push_back(stored);
        }
        add_player_tasks(w, *player);
    }
    for (const auto& group_units : w.units_by_group) w.units.insert(w.units.end(), group_units.begin(), group_units.end());

    // The stacks on distinct tiles (a spawn on a live stack of its kind and owner would join it):
    // world-owned Logs, the players' Berries and Axes.
    std::vector<world_tile> tiles;
    for (s64 y = 0; y < WORLD_TILES; ++y)
        for (s64 x = 0; x < WORLD_TILES; ++x) tiles.push_back(world_tile(x, y));
    for (size_t i = tiles.size() - 1; i > 0; --i) std::swap(tiles[i], tiles[size_t(random_below(s64(i) + 1))]);
    for (s64 n = 0; n < LOG_STACKS + BERRY_STACKS + AXE_STACKS; ++n) {
        world_tile tile = tiles[size_t(n)];
        player_id owner(u64(n % PLAYERS + 1));
        ItemSpawnResult made = n < LOG_STACKS                  ? spawn_log(tile, 5)
                               : n < LOG_STACKS + BERRY_STACKS ? spawn_berry(tile, 3, owner)
                                                               : spawn_axe(owner, tile);
        if (!made.ok) return false;
        w.stacks.push_back(made.id);
    }

    // Both forms, from the same world on one thread, give every unit the same task.
    Outcome fast = seek_in_turn(w, brimlet_seek_task);
    Outcome plain = seek_in_turn(w, simplest::seek);
    w.baseline_agrees = fast.unit_tasks == plain.unit_tasks;
    if (!w.baseline_agrees) std::fprintf(stderr, "the simplest form assigns other tasks than the seek\n");
    if (fast.assignments != s64(w.units.size()))
        std::fprintf(stderr, "%lld of %zu units found a task\n", (long long)fast.assignments, w.units.size());
    return true;
}

World* the_world() {
    static bool built = false;
    static bool ok = false;
    if (!built) {
        built = true;
        ok = build_world(world_state);
    }
    return ok ? &world_state : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Samples {
    std::vector<f64> seek_seconds;
    s64 assignments = 0;
    SearchCounts searches;
    s64 frames = 0;
    f64 frame_seconds = 0;
};

void report(benchmark::State& state, Samples& s, bool agrees) {
    std::vector<f64>& v = s.seek_seconds;
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    f64 total = 0;
    for (f64 t : v) total += t;
    size_t p99 = size_t(std::ceil(0.99 * f64(v.size()))) - 1;
    state.counters["seek_us_mean"] = total / f64(v.size()) * 1e6;
    state.counters["seek_us_p99"] = v[p99] * 1e6;
    state.counters["assignments_per_frame"] = f64(s.assignments) / f64(s.frames);
    state.counters["assignments_per_s"] = f64(s.assignments) / s.frame_seconds;
    state.counters["frame_ms"] = s.frame_seconds / f64(s.frames) * 1e3;
    state.counters["tool_searches_per_frame"] = f64(s.searches.tool) / f64(s.frames);
    state.counters["stack_searches_per_frame"] = f64(s.searches.stack) / f64(s.frames);
    state.counters["same_tasks_as_simplest"] = agrees ? 1 : 0;
}

// Every unit seeks in turn on this thread, each call timed; the iteration is the whole turn.
void seek_every_unit_in_turn(benchmark::State& state, SeekFn seek) {
    World* w = the_world();
    if (!w) {
        state.SkipWithError("could not build the world");
        return;
    }
    Samples s;
    for (auto _ : state) {
        restore_world(*w);
        s.seek_seconds.reserve(s.seek_seconds.size() + w->units.size());
        Clock::time_point frame_start = Clock::now();
        for (Brimlet* unit : w->units) {
            Clock::time_point start = Clock::now();
            seek(*unit);
            s.seek_seconds.push_back(seconds_between(start, Clock::now()));
        }
        f64 elapsed = seconds_between(frame_start, Clock::now());
        state.SetIterationTime(elapsed);
        s.frame_seconds += elapsed;
        s.assignments += assigned_units(*w);
        SearchCounts searches = searches_behind_assignments(*w);
        s.searches.tool += searches.tool;
        s.searches.stack += searches.stack;
        ++s.frames;
    }
    restore_world(*w);
    report(state, s, w->baseline_agrees);
}

// One frame: one thread per group, started and waiting before the clock starts, each seeking
// its group's units; the frame ends when the last thread is done.
void seek_frame_on_eight_threads(benchmark::State& state, SeekFn seek) {
    World* w = the_world();
    if (!w) {
        state.SkipWithError("could not build the world");
        return;
    }
    Samples s;
    std::vector<std::vector<f64>> per_thread(size_t(GROUPS), std::vector<f64>{});
    for (auto& v : per_thread) v.reserve(w->units.size());
    for (auto _ : state) {
        restore_world(*w);
        std::atomic<bool> go{false};
        std::atomic<s64> ready{0};
        std::atomic<s64> done{0};
        std::vector<std::thread> threads;
        for (s64 g = 0; g < GROUPS; ++g) {
            threads.emplace_back([&, g] {
                std::string name = "seek-group-" + std::to_string(g + 1);
                pthread_setname_np(pthread_self(), name.c_str());
                std::vector<f64>& samples = per_thread[size_t(g)];
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (Brimlet* unit : w->units_by_group[size_t(g)]) {
                    Clock::time_point start = Clock::now();
                    seek(*unit);
                    samples.push_back(seconds_between(start, Clock::now()));
                }
                done.fetch_add(1, std::memory_order_acq_rel);
            });
        }
        while (ready.load() < GROUPS) std::this_thread::yield();
        Clock::time_point frame_start = Clock::now();
        go.store(true, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < GROUPS) {
        }
        f64 elapsed = seconds_between(frame_start, Clock::now());
        for (std::thread& thread : threads) thread.join();
        state.SetIterationTime(elapsed);
        s.frame_seconds += elapsed;
        s.assignments += assigned_units(*w);
        SearchCounts searches = searches_behind_assignments(*w);
        s.searches.tool += searches.tool;
        s.searches.stack += searches.stack;
        ++s.frames;
        for (auto& v : per_thread) {
            s.seek_seconds.insert(s.seek_seconds.end(), v.begin(), v.end());
            v.clear();
        }
    }
    restore_world(*w);
    report(state, s, w->baseline_agrees);
}

// The stack searches alone, as a seek makes them, one per unit from the unit's own tile: each
// timed call of find_best_stack for Logs, find_best_owned_tool for wood-cutting and for mining
// (no stack can mine: the whole scan finds nothing). Reservations are undone after each round.
void stack_searches_alone(benchmark::State& state) {
    World* w = the_world();
    if (!w) {
        state.SkipWithError("could not build the world");
        return;
    }
    std::vector<f64> logs, axes, picks;
    for (auto _ : state) {
        restore_world(*w);
        for (Brimlet* unit : w->units) {
            world_tile at = world_to_tile(unit->p, 0);
            Clock::time_point a = Clock::now();
            benchmark::DoNotOptimize(find_best_stack(type_of<Log>(), unit->owner_id, at, 1));
            Clock::time_point b = Clock::now();
            benchmark::DoNotOptimize(find_best_owned_tool(TOOL_ACTION::WOODCUTTING, unit->owner_id, at, 0));
            Clock::time_point c = Clock::now();
            benchmark::DoNotOptimize(find_best_owned_tool(TOOL_ACTION::MINING, unit->owner_id, at, 0));
            Clock::time_point d = Clock::now();
            logs.push_back(seconds_between(a, b));
            axes.push_back(seconds_between(b, c));
            picks.push_back(seconds_between(c, d));
        }
    }
    restore_world(*w);
    auto mean_us = [](const std::vector<f64>& v) {
        f64 total = 0;
        for (f64 t : v) total += t;
        return v.empty() ? 0.0 : total / f64(v.size()) * 1e6;
    };
    state.counters["log_stack_us"] = mean_us(logs);
    state.counters["wood_tool_us"] = mean_us(axes);
    state.counters["mining_tool_us"] = mean_us(picks);
    state.counters["world_stacks"] = f64(w->stacks.size());
}

void BM_SeekEveryUnitInTurn(benchmark::State& state) { seek_every_unit_in_turn(state, brimlet_seek_task); }
void BM_SimplestSeekEveryUnitInTurn(benchmark::State& state) { seek_every_unit_in_turn(state, simplest::seek); }
void BM_SeekFrameOnEightThreads(benchmark::State& state) { seek_frame_on_eight_threads(state, brimlet_seek_task); }
void BM_SimplestSeekFrameOnEightThreads(benchmark::State& state) {
    seek_frame_on_eight_threads(state, simplest::seek);
}
void BM_StackSearchesOnePerUnit(benchmark::State& state) { stack_searches_alone(state); }

BENCHMARK(BM_SeekEveryUnitInTurn)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SimplestSeekEveryUnitInTurn)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SeekFrameOnEightThreads)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SimplestSeekFrameOnEightThreads)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StackSearchesOnePerUnit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

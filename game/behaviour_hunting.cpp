// The hunt: one leaf that chases a world animal and strikes it once it is close enough, until it
// dies and leaves raw meat for the hunter's owner.
//
// The animal may stand in another chunk group's chunk while that group's rules move it, so its
// position, health, lifecycle state and dirty flag are read and written only through the shared
// accessors.
#include <algorithm>

#include "definitions.h"
#include "engine/math.h"
#include "game/behaviour_leaves.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/item/item_spawn.h"
#include "game/outbox.h"
#include "game/pathfinding.h"
#include "game/shared_members.h"
#include "game/task/task.h"

namespace {

using Result = BehaviourReturnType;

constexpr f32 ATTACK_RANGE = 40.0f;
constexpr f32 STRIKE_INTERVAL = 1.0f;
constexpr s32 STRIKE_DAMAGE = 25;
constexpr f32 REPATH_INTERVAL = 0.5f;
constexpr f32 WAYPOINT_RADIUS = 0.2f;
constexpr f32 STEER_GAIN = 1000.0f;
constexpr f32 STEER_DRAG = 15.0f;
constexpr f32 WAYPOINT_BRAKE = 40.0f;

Result strike(Brimlet& unit, AttackNodeData& attack, const HuntTask& task, Entity& animal, f32 dt) {
    unit.a = vec2{0, 0};
    unit.v = vec2{0, 0};
    attack.attack_timer += dt;
    if (attack.attack_timer < STRIKE_INTERVAL) return Result::RUNNING;
    attack.attack_timer -= STRIKE_INTERVAL;
    shared_store(animal.dirty, true);
    const s32 before = shared_update(animal.health, [](s32 health) {
        return s32(std::max<s64>(0, s64(health) - STRIKE_DAMAGE));
    });
    if (s64(before) - STRIKE_DAMAGE > 0) return Result::RUNNING;

    const s64 count = animal.entity_type == type_of<Cow>() ? 3 : 2;
    ItemSpawnResult loot = spawn_raw_meat(world_to_tile(shared_load_pos(animal.p), 0), count, task.owner_id);
    if (loot.ok) {
        (void)send_replication_init_item_by_id(loot.id, nullptr);
    } else {
        // The kill stands without its loot.
        log_error(TOPIC_ITEMS, "hunt.loot failed target=% type=% count=% error=%", animal.id, animal.entity_type, count,
                  loot.error);
    }
    shared_store(animal.dirty, true);
    // The animal was found through the registry, in the group it names.
    (void)set_entity_destroyed(animal, get_entity_group(animal.id));
    entity_mark_persist_dirty(&animal);
    return Result::SUCCESS;
}

Result chase(Brimlet& unit, AttackNodeData& attack, const HuntTask& task, const Entity& animal, world_pos animal_p,
             world_tile animal_tile, f32 dt) {
    attack.attack_timer = 0;
    attack.repath_timer -= dt;
    const bool keep_plan =
        attack.hascalculatedpath && attack.last_target_tile == animal_tile && attack.repath_timer > 0;
    if (!keep_plan) {
        const world_tile start = world_to_tile(unit.p, 0);
        if (!is_traversable_for_pathfinding(animal_tile)) return Result::FAILURE;
        if (start == animal_tile) {
            unit.path.clear();
        } else {
            PathResult found = find_path(start, animal_tile);
            if (!found.ok) {
                log_warning(TOPIC_TASKS, "hunt path failed: brimlet=% task=% target=% start=% end=%", unit.id, task.id,
                            animal.id, start, animal_tile);
                return Result::FAILURE;
            }
            unit.path = std::move(found.path);
            if (!unit.path.empty()) unit.path.pop_back();  // the tile the unit stands on
        }
        attack.hascalculatedpath = true;
        attack.repath_timer = REPATH_INTERVAL;
        attack.last_target_tile = animal_tile;
    }
    // The last stretch, on the animal's own tile, leads straight to the animal.
    world_pos waypoint = animal_p;
    if (!unit.path.empty()) {
        const world_tile next = unit.path.back();
        waypoint = world_pos(f32(next.x * TILE_SIZE + 16), f32(next.y * TILE_SIZE + 16));
    }
    unit.target_p = waypoint;
    if (distance(unit.p, waypoint) < WAYPOINT_RADIUS) {
        if (!unit.path.empty()) unit.path.pop_back();
        unit.a = unit.a / WAYPOINT_BRAKE;
        return Result::RUNNING;
    }
    const vec2 dir = brimlets_normalize(waypoint - unit.p, 0.0f, vec2{0, 0});
    unit.a = dir * STEER_GAIN - unit.v * STEER_DRAG;
    unit.v = unit.v + unit.a * dt;
    unit.p = unit.p + unit.v * dt;
    unit.dirty = true;
    return Result::RUNNING;
}

}  // namespace

BehaviourReturnType update_attack_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt) {
    if (!task || task->task_type != type_of<HuntTask>()) return Result::FAILURE;
    const HuntTask& hunt = static_cast<const HuntTask&>(*task);
    Entity* animal = get_entity(hunt.target);
    if (!animal || animal->owner_id != 0) return Result::FAILURE;
    if (has_flag(shared_load(animal->lifecycle_state), ENTITY_STATE::DESTROYED)) return Result::FAILURE;
    if (shared_load(animal->health) <= 0) return Result::FAILURE;
    if (animal->entity_type != type_of<Cow>() && animal->entity_type != type_of<Pig>()) return Result::FAILURE;

    AttackNodeData& attack = attack_data(node);
    const world_pos animal_p = shared_load_pos(animal->p);
    const world_tile animal_tile = world_to_tile(animal_p, 0);
    if (distance(unit.p, animal_p) <= ATTACK_RANGE) return strike(unit, attack, hunt, *animal, dt);
    return chase(unit, attack, hunt, *animal, animal_p, animal_tile, dt);
}

// The rules that cows and pigs share: eat, stand and think, pick a spot up to ten tiles away,
// walk there along a tile path found inside the own chunk, eat again. Only the cow and pig
// sources include this.
//
// All arithmetic stays in f32 as written (the build forbids contraction), so a step gives the
// same result on every build; only distances take their root in f64. Random draws come from the
// calling thread's generator, which a group thread seeds from its group id.
#pragma once

#include "engine/context.h"
#include "engine/math.h"
#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/object_storage.h"
#include "game/pathfinding.h"
#include "game/shared_members.h"

namespace animal_rules {

inline constexpr f32 EATING_TIME = 5.0f;
inline constexpr f32 WANDER_RANGE_TILES = 10.0f;
inline constexpr f32 WAYPOINT_REACHED = 0.2f;
inline constexpr f32 STOP_REACHED = 0.1f;
inline constexpr f32 STEER_ACCELERATION = 1000.0f;
inline constexpr f32 STEER_DRAG = 15.0f;

// What clients see of an animal, in the order the change test compares it.
struct SentState {
    Type object_type;
    Type entity_type;
    entity_id id;
    player_id owner_id;
    world_pos p;
    vec2 v;
    vec2 a;
    s32 health;
    ENTITY_STATE lifecycle_state;
    world_pos target_p;
    u8 state;
    f32 eatingspeed;
    f32 eatingtimer;
};

// A hunter of another group strikes the animal while this group steps it: its health, its
// lifecycle state, its dirty flag and each coordinate of its position go through the shared
// accessors here and in the hunt.
template <class A>
SentState sent_state(const A& animal) {
    return SentState{animal.object_type,
                     animal.entity_type,
                     animal.id,
                     animal.owner_id,
                     shared_load_pos(animal.p),
                     animal.v,
                     animal.a,
                     shared_load(animal.health),
                     shared_load(animal.lifecycle_state),
                     animal.target_p,
                     u8(animal.state),
                     animal.eatingspeed,
                     animal.eatingtimer};
}

// Floats compare with != so that two NaNs differ.
inline bool differs(const SentState& o, const SentState& n) {
    return o.object_type != n.object_type || o.entity_type != n.entity_type || o.id != n.id ||
           o.owner_id != n.owner_id || o.p.x != n.p.x || o.p.y != n.p.y || o.v.x != n.v.x || o.v.y != n.v.y ||
           o.a.x != n.a.x || o.a.y != n.a.y || o.health != n.health || o.lifecycle_state != n.lifecycle_state ||
           o.target_p.x != n.target_p.x || o.target_p.y != n.target_p.y || o.state != n.state ||
           o.eatingspeed != n.eatingspeed || o.eatingtimer != n.eatingtimer;
}

// The wander's path search: inside the own chunk only, as the walk has no use for portals.
inline PathResult wander_path(world_tile from, world_tile to) { return a_star(from, to); }

template <class A>
void eat(A& animal, f32 dt) {
    using State = decltype(animal.state);
    animal.eatingtimer -= dt * animal.eatingspeed;
    if (animal.eatingtimer <= 0.0f) {
        animal.eatingtimer = EATING_TIME;
        animal.state = State::IDLE;
    }
}

template <class A>
void think(A& animal, f32 dt) {
    using State = decltype(animal.state);
    if (animal.wander_think_timer < 0.0f) {
        animal.wander_think_timer = 2.0f * random_unit_f32() + 1.0f;
        return;
    }
    animal.wander_think_timer -= dt;
    if (animal.wander_think_timer > 0.0f) return;

    animal.wander_think_timer = 2.0f * random_unit_f32() + 1.0f;
    f32 rx = random_unit_f32();
    f32 ry = random_unit_f32();
    const world_pos p = shared_load_pos(animal.p);
    world_tile own = world_to_tile(p, 0);
    f32 reach = 2.0f * WANDER_RANGE_TILES;
    world_pos target_point{p.x + (reach * rx - WANDER_RANGE_TILES) * f32(TILE_SIZE),
                           p.y + (reach * ry - WANDER_RANGE_TILES) * f32(TILE_SIZE)};
    world_tile target = world_to_tile(target_point, 0);
    if (target == own) return;
    if (!is_traversable(target)) return;

    PathResult found = wander_path(own, target);
    if (found.ok) {
        animal.path = std::move(found.path);
        animal.path.pop_back();  // the own tile
    } else {
        // Stopping here lets the walk end at once and the animal eat, instead of steering it
        // towards whatever target it last had.
        animal.target_p = p;
    }
    animal.state = State::WALKING;
}

template <class A>
void walk(A& animal, f32 dt) {
    using State = decltype(animal.state);
    const world_pos p = shared_load_pos(animal.p);
    if (!animal.path.empty()) {
        world_tile waypoint = animal.path.back();
        world_pos waypoint_pos{f32(waypoint.x * TILE_SIZE), f32(waypoint.y * TILE_SIZE)};
        if (!(animal.target_p == waypoint_pos)) animal.target_p = waypoint_pos;
        f32 d = distance(p, animal.target_p);
        if (d < WAYPOINT_REACHED) {
            animal.path.pop_back();
            animal.a = animal.a / 40.0f;
            return;
        }
        if (animal.target_p.x != p.x || animal.target_p.y != p.y) {
            vec2 dir = brimlets_normalize(animal.target_p - p, 0.0f, vec2{0, 0});
            animal.a = dir * STEER_ACCELERATION - animal.v * STEER_DRAG;
            animal.v = animal.v + animal.a * dt;
            shared_store_pos(animal.p, p + animal.v * dt);
        }
        return;
    }
    f32 d = distance(p, animal.target_p);
    if (d < STOP_REACHED) {
        animal.a = vec2{0, 0};
        animal.v = vec2{0, 0};
        animal.target_p = p;
        animal.state = State::EATING;
        return;
    }
    animal.v = animal.v * (100.0f * dt);
    shared_store_pos(animal.p, p + animal.v * dt);
}

template <class A>
void update_state(A& animal, f32 dt) {
    using State = decltype(animal.state);
    switch (animal.state) {
        case State::EATING:
            eat(animal, dt);
            break;
        case State::IDLE:
            think(animal, dt);
            break;
        case State::WALKING:
            walk(animal, dt);
            break;
        default:
            break;
    }
}

// The state machine on the record itself, then the dirty test against what it was: the same
// outcome as stepping a copy and writing it back, without copying the path every step.
template <class A>
void update(A& animal, f32 dt) {
    SentState before = sent_state(animal);
    update_state(animal, dt);
    // Only ever raised here: a hunter may raise it meanwhile, and lowering it would lose that.
    if (differs(before, sent_state(animal))) shared_store(animal.dirty, true);
}

template <class A>
void init(A& animal, entity_id id, player_id owner, world_pos pos, s32 health) {
    init_entity(animal, id, owner, pos);
    animal.health = health;
}

template <class A>
A* get_live(ChunkGroup* group, entity_id id) {
    if (!group) return nullptr;
    return storage_array<A>(group->entities).find_first([&](const A& animal) {
        return animal.id == id && !has_flag(animal.lifecycle_state, ENTITY_STATE::DESTROYED);
    });
}

}  // namespace animal_rules

// A cow: an animal of the world that eats, thinks, wanders and can be hunted.
#pragma once

#include <vector>

#include "game/entity/entity.h"

#define COW_STATE_LIST(X) X(NONE, 0) X(IDLE, 1) X(WALKING, 2) X(EATING, 3)
BRIM_ENUM(COW_STATE, u8, false, COW_STATE_LIST)

struct Cow : Entity {
    world_pos target_p;  // the current waypoint, or where the animal stopped
    COW_STATE state = COW_STATE::IDLE;
    f32 eatingspeed = 1.0f;
    f32 eatingtimer = 5.0f;  // eating time left, in seconds at speed 1
    BehaviourNode* behaviour = nullptr;  // not used by the animal rules
    std::vector<world_tile> path;        // remaining waypoints; the next one is the last
    f32 wander_think_timer = -1.0f;      // negative: none drawn yet

    Cow();
};
BRIM_REFLECT(Cow, base<Entity>("entity", Editor), field("target_p", &Cow::target_p), field("state", &Cow::state),
             field("eatingspeed", &Cow::eatingspeed, Editor), field("eatingtimer", &Cow::eatingtimer, Editor),
             field("behaviour", &Cow::behaviour, NoNetworking | JsonIgnore),
             field("path", &Cow::path, NoNetworking | JsonIgnore),
             field("wander_think_timer", &Cow::wander_think_timer, NoNetworking | JsonIgnore))

inline Cow::Cow() { entity_type = type_of<Cow>(); }

// The animal rules (game/entity/animal_rules.h; the same for cows and pigs). `update` runs on the
// thread of the animal's chunk group, reading only the tile map and that thread's random
// generator and writing only the animal.

// Sets id, owner and position, lifecycle NONE, clears dirty and persist_dirty, last write time 0
// and health 100; nothing else.
void init(Cow& cow, entity_id id, player_id owner, world_pos pos);
// spawn_entity of the kind.
EntitySpawnResult spawn_cow(player_id owner, world_pos pos);
// One step of the state machine; a step that changes a member clients see marks it dirty.
void update(Cow& cow, f32 dt);
void update_cow_state(Cow& cow, f32 dt);
// Whether some member sent to clients differs (floats compare as floats: two NaNs differ).
bool replicated_entity_state_changed(const Cow& old_record, const Cow& new_record);
// The live cow with the id in the group's storage, or null.
Cow* get_cow(ChunkGroup* group, entity_id id);

// A pig: an animal of the world that eats, thinks, wanders and can be hunted.
#pragma once

#include <vector>

#include "game/entity/entity.h"

#define PIG_STATE_LIST(X) X(NONE, 0) X(IDLE, 1) X(WALKING, 2) X(EATING, 3)
BRIM_ENUM(PIG_STATE, u8, false, PIG_STATE_LIST)

struct Pig : Entity {
    world_pos target_p;  // the current waypoint, or where the animal stopped
    PIG_STATE state = PIG_STATE::IDLE;
    f32 eatingspeed = 1.0f;
    f32 eatingtimer = 5.0f;  // eating time left, in seconds at speed 1
    BehaviourNode* behaviour = nullptr;  // not used by the animal rules
    std::vector<world_tile> path;        // remaining waypoints; the next one is the last
    f32 wander_think_timer = -1.0f;      // negative: none drawn yet

    Pig();
};
BRIM_REFLECT(Pig, base<Entity>("entity", Editor), field("target_p", &Pig::target_p), field("state", &Pig::state),
             field("eatingspeed", &Pig::eatingspeed, Editor), field("eatingtimer", &Pig::eatingtimer, Editor),
             field("behaviour", &Pig::behaviour, NoNetworking | JsonIgnore),
             field("path", &Pig::path, NoNetworking | JsonIgnore),
             field("wander_think_timer", &Pig::wander_think_timer, NoNetworking | JsonIgnore))

inline Pig::Pig() { entity_type = type_of<Pig>(); }

// The animal rules (game/entity/animal_rules.h; the same for cows and pigs). `update` runs on the
// thread of the animal's chunk group, reading only the tile map and that thread's random
// generator and writing only the animal.

// Sets id, owner and position, lifecycle NONE, clears dirty and persist_dirty, last write time 0
// and health 80; nothing else.
void init(Pig& pig, entity_id id, player_id owner, world_pos pos);
// spawn_entity of the kind.
EntitySpawnResult spawn_pig(player_id owner, world_pos pos);
// One step of the state machine; a step that changes a member clients see marks it dirty.
void update(Pig& pig, f32 dt);
void update_pig_state(Pig& pig, f32 dt);
// Whether some member sent to clients differs (floats compare as floats: two NaNs differ).
bool replicated_entity_state_changed(const Pig& old_record, const Pig& new_record);
// The live pig with the id in the group's storage, or null.
Pig* get_pig(ChunkGroup* group, entity_id id);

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

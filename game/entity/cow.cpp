/*
 * Binds the shared animal rules to the cow record: apart from spawning, the functions here forward
 * to the templates in `animal_rules`, with 100 as the starting health.
 */
#include "game/entity/cow.h"

#include "game/entity/animal_rules.h"

void init(Cow& cow, entity_id id, player_id owner, world_pos pos) { animal_rules::init(cow, id, owner, pos, 100); }

EntitySpawnResult spawn_cow(player_id owner, world_pos pos) { return spawn_entity<Cow>(owner, pos); }

void update(Cow& cow, f32 dt) { animal_rules::update(cow, dt); }

// Steps the state machine without the dirty test that update adds.
void update_cow_state(Cow& cow, f32 dt) { animal_rules::update_state(cow, dt); }

bool replicated_entity_state_changed(const Cow& old_record, const Cow& new_record) {
    return animal_rules::differs(animal_rules::sent_state(old_record), animal_rules::sent_state(new_record));
}

Cow* get_cow(ChunkGroup* group, entity_id id) { return animal_rules::get_live<Cow>(group, id); }

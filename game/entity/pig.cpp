/*
 * Ties Pig to the animal rules and the generic spawn by plain forwarding; the one value chosen
 * here is the starting health of 80.
 */
#include "game/entity/pig.h"

#include "game/entity/animal_rules.h"

void init(Pig& pig, entity_id id, player_id owner, world_pos pos) { animal_rules::init(pig, id, owner, pos, 80); }

EntitySpawnResult spawn_pig(player_id owner, world_pos pos) { return spawn_entity<Pig>(owner, pos); }

void update(Pig& pig, f32 dt) { animal_rules::update(pig, dt); }

void update_pig_state(Pig& pig, f32 dt) { animal_rules::update_state(pig, dt); }

bool replicated_entity_state_changed(const Pig& old_record, const Pig& new_record) {
    // Both records are cut down to their sent state first, so differences outside it don't count.
    return animal_rules::differs(animal_rules::sent_state(old_record), animal_rules::sent_state(new_record));
}

Pig* get_pig(ChunkGroup* group, entity_id id) { return animal_rules::get_live<Pig>(group, id); }

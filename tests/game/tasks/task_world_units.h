// The task world with its units: two active groups with a chunk each, players 1 and 2 in the
// players table holding the fixture's managers (the table frees them), three worker units in two
// groups.
#pragma once

#include "game/player.h"
#include "tests/game/tasks/task_world.h"

namespace task_tests {

class TaskWorldWithUnits : public TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        first = &test_support::activate_group(1);
        second = &test_support::activate_group(2);
        test_support::add_test_chunk({0, 0}, first);
        test_support::add_test_chunk({1, 0}, second);
        Player record;
        record.id = 1;
        record.task_manager = alice;
        put_player(record);
        record.id = 2;
        record.task_manager = bob;
        put_player(record);
        early = place(*first, 10, 1);
        neighbour = place(*first, 11, 2);
        late = place(*second, 12, 1);
    }
    void TearDown() override {
        clear_players();
        alice = bob = nullptr;
        TaskWorld::TearDown();
    }

    // The fixture's units hold work already, so that a task made in the test stays queued
    // instead of being taken at once by a seeking unit.
    void keep_units_busy() {
        for (Brimlet* unit : {early, neighbour, late}) unit->assigned = true;
    }

    Brimlet* place(ChunkGroup& group, u64 id, player_id owner) {
        Brimlet record;
        record.id = id;
        record.owner_id = owner;
        record.p = world_pos(48, 48);
        Brimlet* stored = entity_storage_add(group.entities, record);
        register_entity_in_group(id, &group);
        return stored;
    }

    ChunkGroup* first = nullptr;
    ChunkGroup* second = nullptr;
    Brimlet* early = nullptr;      // player 1's, first group
    Brimlet* neighbour = nullptr;  // player 2's, first group
    Brimlet* late = nullptr;       // player 1's, second group
};

}  // namespace task_tests

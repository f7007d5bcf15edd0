// A small world for the task tests: the test world reset, two players' task managers made and
// freed by the task system, and a working directory of its own whose class default objects give
// Berry a weak wood-cutting capability (0.5), so that the raise of a small multiplier shows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "game/cdo.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/id_counters.h"
#include "game/object_kinds.h"
#include "game/task/task.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace task_tests {

using test_support::LogCapture;

inline void enter_task_test_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    test_support::enter_program_directory("brimlets-tasks");
    std::filesystem::create_directories("data/CDO");
    std::string berry = "{\n\t\"tool\": {\n\t\t\"capability_count\": 1,\n\t\t\"capabilities\": [\n";
    for (int i = 0; i < 4; ++i) {
        berry += i == 0 ? "\t\t\t{ \"action\": \"WOODCUTTING\", \"work_rate_multiplier\": 0.5, \"power\": 1 }"
                        : "\t\t\t{ \"action\": \"NONE\", \"work_rate_multiplier\": 1, \"power\": 0 }";
        berry += i == 3 ? "\n" : ",\n";
    }
    berry += "\t\t]\n\t}\n}\n";
    std::ofstream("data/CDO/Berry.cdo") << berry;
    register_item_cdos();
    register_entity_cdos();
}

// Every stored task of the managers is in the index under its id with its manager, and the index
// holds nothing else.
inline void expect_index_equals_storages(const std::vector<TaskManager*>& managers) {
    s64 stored = 0;
    for (TaskManager* manager : managers) {
        stored += manager->tasks->count;
        s64 visited = 0;
        TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(*manager->tasks).for_each([&](K& record) {
                ++visited;
                EXPECT_EQ(get_task(record.id), &record) << "task " << u64(record.id);
                EXPECT_EQ(task_manager_for_task(&record), manager) << "task " << u64(record.id);
            });
        });
        EXPECT_EQ(visited, manager->tasks->count);
    }
    EXPECT_EQ(task_index_count(), stored);
}

class TaskWorld : public ::testing::Test {
protected:
    void SetUp() override {
        enter_task_test_directory();
        test_support::reset_test_world();
        alice = create_task_manager();
        bob = create_task_manager();
    }
    void TearDown() override {
        destroy_task_manager(alice);
        destroy_task_manager(bob);
        EXPECT_EQ(task_index_count(), 0);
        test_support::reset_test_world();
    }

    // A fresh record of the kind with the next id, the owner and the location.
    template <class K>
    static K new_task(player_id owner, world_tile location) {
        K record;
        init_task(record, owner, 0);
        record.location = location;
        return record;
    }

    TaskManager* alice = nullptr;  // player 1
    TaskManager* bob = nullptr;    // player 2
};

}  // namespace task_tests

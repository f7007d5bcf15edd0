#include "game/task_seams.h"

// Worker units do nothing until the task system and its behaviour trees exist.
void update(Brimlet& brimlet, f32 dt) {
    (void)brimlet;
    (void)dt;
}

// No build task exists yet, so no site has one to get back.
s64 repair_build_tasks_for_chunk(Chunk& chunk) {
    (void)chunk;
    return 0;
}

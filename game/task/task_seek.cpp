#include "game/task/task_seek.h"

#include "game/task/task.h"

// Seeking is not built yet: the unit stays idle and its owner's tasks stay queued.
void brimlet_seek_task(Brimlet& brimlet) {
    std::lock_guard guard(task_system_mutex);
    (void)brimlet;
}

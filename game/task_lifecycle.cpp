#include "game/task_lifecycle.h"

// Tasks finish once worker units carry them out; until the task lifecycle exists there is
// nothing to finalise.
void finalize_finished_tasks() {}

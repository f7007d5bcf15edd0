#include "game/task/task_lifecycle.h"

// Tasks never finish until their lifecycle exists, so there is nothing to finalise.
s64 finalize_finished_tasks() { return 0; }

// The end of a task's life: finished tasks leave their owners' managers once per frame.
#pragma once

// Removes the finished tasks of every player, on the main thread, with the database's
// frame-flush flag raised so that their row writes and deletions are issued at once.
void finalize_finished_tasks();

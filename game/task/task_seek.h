// Task seeking: a free worker unit looks through its owner's queue of root tasks for the first
// tree with a task it can take now, claims the tool and goods that task needs, and takes it.
// Roots that cannot be served now go to the back of the queue with a retry time.
#pragma once

#include "engine/types.h"

struct Brimlet;

// A WoodCutTask farther than this many tiles from the unit is not offered to it.
inline constexpr f32 WOOD_CUTTING_RANGE_TILES = 128.0f;

// The unit takes at most one task from its owner's queue at once (a new starter unit, a notified
// idle unit, a unit whose task ended). Nothing happens for an owner without a task manager.
// Main thread and chunk-group threads; takes the task guard.
void brimlet_seek_task(Brimlet& brimlet);

// The clock of the retry times: seconds on the monotonic clock since process start. Tests set
// another while no unit seeks.
extern f64 (*task_seek_clock)();

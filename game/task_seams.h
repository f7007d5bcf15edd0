// The worker unit's step and the repair of building sites, which the world calls before the
// behaviour trees exist. Each has its final name and signature and does nothing yet.
#pragma once

#include "engine/types.h"

struct Brimlet;

// One fixed step of a worker unit: starts an assigned task, ticks the running task's behaviour
// tree, completes or cancels it. The group step calls it for every live worker unit.
void update(Brimlet& brimlet, f32 dt);

struct Chunk;

// Gives every building site of a freshly hydrated chunk its build task back, and its haul task
// when it still needs materials; the number of sites repaired.
s64 repair_build_tasks_for_chunk(Chunk& chunk);

// Chunk hydration and the main thread's per-frame pre-update.
//
// Each frame the main thread collects the generation jobs the workers have finished
// (chunk_generation.h) and turns each into a live chunk: the chunk joins a chunk group, its
// generated animals join that group unless the database already holds them, and the rows the
// worker read are applied (overrides and tombstones of generated blocks, player blocks, the
// build-task repair, entities, item stacks, the exchanges' books). The chunk then becomes
// READY and every player waiting for it gets its first snapshot. After the jobs, loose logs
// lying in the world are sent to a stockpile.
//
// Main thread only, between the chunk-group steps (the group threads wait at their barrier).
#pragma once

#include <libpq-fe.h>

#include "engine/types.h"

struct Brimlet;
struct Chunk;
struct ChunkGroup;
struct ChunkHydrationResults;
struct Cow;
struct EntityStorage;
struct Pig;

// The frame's pre-update step.
void pre_update();

// Hydrates a FINALIZING chunk from the job's results; the readers take the results they are
// given (their members become none). Any other state, or no chunk, stops the process.
void finalize_generated_chunk(Chunk* chunk, ChunkHydrationResults& results);

// Attaches one generated animal to the group unless it is world-owned and the stored rows hold
// its id (the stored row stands for it); with a database connection its row is written.
void integrate_generated_entity(ChunkGroup* group, Cow& entity, const PGresult* persisted);
void integrate_generated_entity(ChunkGroup* group, Brimlet& entity, const PGresult* persisted);
void integrate_generated_entity(ChunkGroup* group, Pig& entity, const PGresult* persisted);

// Removes from the storage every live world-owned animal whose id the stored rows hold; the
// number removed (0 when either is none). Runs on a generation worker.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted);

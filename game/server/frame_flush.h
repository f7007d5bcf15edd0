// The frame flush: at the end of every frame, the objects marked dirty become rows in the
// frame's one pipelined batch (written, deleted or tombstoned), the destroyed ones leave memory
// with their destruction sent, and the batch is closed with one pipeline sync. Main thread only.
//
// A write that the pipeline did not take keeps its object's flag and puts the id back in its
// queue, so that the next flush tries it again. A row that its writer refuses before building
// a statement (a class the database does not know, a task without an owner) has its flag
// cleared once the writer has logged why: it would be refused in every frame.
//
// The flush does not walk the whole world: a chunk, a group's entities or a group's item pool is
// walked only while its notice is up (game/object_storage.h), which every add and every setting
// of DESTROYED (or of a stack's `db_dirty`) raises, and which a walk that finds nothing clears.
// Whatever stays behind (an entity or stack whose delete was not taken) keeps its notice for the
// next flush. Exchanges are found through each chunk's exchange array.
#pragma once

#include <vector>

#include "game/coordinates.h"
#include "game/outbox.h"

struct ChunkGroup;
struct Entity;
struct Exchange;
struct ItemStack;

struct DestroyedBlock {
    block_id id;
    world_tile pos;
};
struct DestroyedEntity {
    ChunkGroup* group = nullptr;
    Entity* entity = nullptr;  // this very record: a live one may carry the same id
};

// What one flush's walks found, each list in the order of the whole-world walk: the destroyed
// stacks, blocks and entities (removed in that order, after the walks), and every exchange.
struct FlushWalk {
    std::vector<item_id> stacks;
    std::vector<DestroyedBlock> blocks;
    std::vector<DestroyedEntity> entities;
    std::vector<Exchange*> exchanges;
};

// The end-of-frame database pass: writes the dirty objects into the frame batch, removes the
// destroyed ones, closes the batch with one pipeline sync and pumps. Nothing without a
// pipelined main connection.
void db_flush_frame();
// Takes the four dirty id queues whole and writes what still needs writing, in the order
// entities, blocks, stockpiles, tasks: a task row references its unit's row, so a unit made and
// given work in one frame must reach the table first.
void db_flush_dirty_queues(DbFlushStats& stats);
// One pool's stacks in index order: the DESTROYED ones are appended to `destroyed`, the others
// with `db_dirty` set are written.
void db_collect_item_storage(std::vector<ItemStack>& stacks, std::vector<item_id>& destroyed, DbFlushStats& stats);
// The flush's walks over the active groups (entities, then their pools, whose dirty stacks are
// written on the way) and the resident chunks (destroyed blocks and exchanges), visiting only
// what its notices name. Nothing is removed or handed to db_flush_exchange here.
void db_walk_flush_objects(FlushWalk& walk, DbFlushStats& stats);

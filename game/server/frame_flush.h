// The frame flush: at the end of every frame, the objects marked dirty become rows in the
// frame's one pipelined batch (written, deleted or tombstoned), the destroyed ones leave memory
// with their destruction sent, and the batch is closed with one pipeline sync. Main thread only.
//
// A write that the pipeline did not take keeps its object's flag and puts the id back in its
// queue, so that the next flush tries it again. A row that its writer refuses before building
// a statement (a class the database does not know, a task without an owner) has its flag
// cleared once the writer has logged why: it would be refused in every frame.
#pragma once

#include <vector>

#include "game/outbox.h"

struct ItemStack;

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

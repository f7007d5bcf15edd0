// Building sites after a restart, and the hunt command's duplicate guard.
//
// Tasks are loaded at start-up, player blocks only when their chunk is hydrated, so a site may
// come back with its tasks missing, unlinked or no longer needed. The repair brings every
// building site of a hydrated chunk to exactly one active BuildTask and, while the site still
// needs materials, one active BuildsiteHaulTask under it; a site whose build is complete loses
// its BUILDING bit.
//
// Main thread, while the chunk groups are not stepping (the hydration runs it inside its
// database barrier, after the chunk's player blocks are in place and before its entities come).
// The tasks made here are offered to idle units at once, so seeking and assignment run inside.
#pragma once

#include "engine/types.h"

struct Block;
struct BuildTask;
struct BuildsiteHaulTask;
struct Chunk;
struct HuntTask;
struct TaskManager;

// Repairs every live block of the chunk in storage order (kinds in their storage order, then
// bucket and slot); the number of blocks repaired.
s64 repair_build_tasks_for_chunk(Chunk& chunk);
// Repairs one owned building site; whether anything about it changed or was announced.
bool repair_build_task_for_block(Block* block);
// Whether any of the block's material rows still asks for something.
bool build_block_needs_materials(const Block* block);
// The first active BuildTask of the manager that belongs to the block (same owner, block and
// location), in storage order; later ones are logged and left alone.
BuildTask* find_active_build_task_for_block(TaskManager* task_manager, const Block* block);
// The build task's active haul child; else an orphan haul naming it as parent, which is linked
// back into its children.
BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* task_manager, BuildTask* build);
// Cancels the build task's active haul children and orphans (the build task stays); the number
// cancelled.
s64 cancel_redundant_buildsite_haul_tasks(TaskManager* task_manager, BuildTask* build);
// The first active hunt of the target, whoever owns it; null for target 0 or none.
HuntTask* find_active_hunt_task_for_target(entity_id target);

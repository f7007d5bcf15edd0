// The per-frame hand-off of changed objects to the clients and to the database: the
// replication pass, the periodic persistence sweeps and the frame flush that writes the frame's
// dirty objects as one pipelined batch. Main thread only.
#pragma once

#include "engine/types.h"
#include "game/coordinates.h"

// One replication pass: changed objects to their subscribers.
void send_replication_update();
// The sweeps that mark changed blocks and entities for the frame flush; `force` at shut-down.
void persist_dirty_blocks(bool force);
void persist_dirty_entities(bool force);
// Marks generated blocks whose state departs from what generation makes.
void checkpoint_generated_blocks();
// The end-of-frame database pass: writes the dirty objects into the frame batch, closes the
// batch with one pipeline sync and pumps. Nothing without a pipelined main connection.
void db_flush_frame();

// ---------------------------------------------------------------------------------------------
// Senders (not yet sending): the per-object senders with their final names and signatures. They
// send nothing until the replication of objects is built; callers may already rely on them.

struct ItemStack;
struct _ENetPeer;

// An UPSERT record of the stack and its slot to the peer, else to every logged-in client when an
// entity carries the stack, else to the subscribers of the slot's chunk; false for no stack.
bool send_replication_init_item(const ItemStack* stack, _ENetPeer* peer);
// send_replication_init_item of the live stack with the id; false when it is missing or
// DESTROYED.
bool send_replication_init_item_by_id(item_id id, _ENetPeer* peer);
// A DESTROY record with the stack's id, to whoever sees the stack's place; nothing for none.
void send_replication_destroy_item(const ItemStack* stack);
// When the stack is dirty: an UPDATE record and its database write; clears `dirty`.
void flush_dirty_item(ItemStack& stack);

struct CraftOrder;
struct Block;

// An UPDATE record of the craft order to the subscribers of the workshop's chunk.
void send_replication_update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order);
// A DESTROY record of the craft order to the subscribers of the workshop's chunk.
void send_replication_destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id);
// Writes an owned block's row when `force` is set or it is flagged, a generated world block's
// override row when it is flagged; true after a successful or deferred write, false when there
// was nothing to write or the write failed ("block.persist failed ..." under Database).
bool persist_block_if_needed(Block& block, bool force);

struct Entity;
struct Task;

// The entity's destruction (its kind byte and id) to every client subscribed to the chunk under
// its position.
void send_replication_destroy_entity(const Entity& entity);
// The task's children first (recursively), then the task, to every logged-in client. Called
// from chunk-group threads too: sends must not overlap there.
void send_replication_init_task_with_children(const Task* task);

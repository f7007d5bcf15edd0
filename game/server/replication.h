// The hand-off of changed objects to the clients: the replication records and their routing,
// and the replication pass (game/server/replication_pass.h). The periodic persistence sweeps
// are in game/server/persistence_passes.h, the frame flush in game/server/frame_flush.h.
#pragma once

#include <string_view>
#include <type_traits>

#include "engine/reflection.h"
#include "engine/types.h"
#include "game/coordinates.h"

// One replication pass: changed objects to their subscribers (game/server/replication_pass.h).
void send_replication_update();

// ---------------------------------------------------------------------------------------------
// Replication records and their routing
//
// Every sender builds one packet in the calling thread's temporary storage and sends it before it
// returns: to the given peer alone, or without one by its class's rule (blocks and world
// entities to the subscribers of their chunk, carried stacks, tasks, stockpiles and players to
// everybody, other stacks to the subscribers of their slot's chunk). Callers: the main thread
// and the chunk-group threads while they step; the sends serialise on `client_host_mutex`, and
// the item senders hold `item_pools_mutex` from the lookup through the send.
//
// The world reaches the item, entity-removal and task-tree senders through its outbox
// (game/outbox.h: send_replication_init_item, send_replication_init_item_by_id,
// send_replication_destroy_item, send_replication_destroy_entity,
// send_replication_init_task_with_children of a `const Task*` and send_replication_destroy_task),
// and so do the server's own callers of the by-id block and entity senders
// (send_replication_init_block_by_id: the chunk searched kind by kind in BLOCK_TYPE order;
// send_replication_init_entity_by_id: the group's storage searched Cow, Brimlet, Pig), of the
// stockpile sender (send_replication_init_stockpile: to the peer, else to everybody; true) and
// of the three craft-order senders (UPSERT, UPDATE and DESTROY/CRAFTORDER: workshop id, workshop
// tile, then the 16-byte order record or the order's id, to the subscribers of the workshop's
// chunk). This module defines them all.

struct _ENetPeer;
struct Block;
struct Chunk;
struct Entity;
struct ItemStack;
struct Player;
struct Stockpile;
struct Task;
struct Tree;
struct Wheat;
struct WorldOutbox;
struct Packet;

// The error lines of a block about to be sent: on water, or in a chunk that is not resident
// ("<sender>: missing chunk for block id=% type=% pos=%"). The block is sent in either case.
void log_block_tile_problems(const Block& block, std::string_view sender);
// UPSERT/BLOCK with one entry (kind byte, record); true whatever the send achieved. A block on
// water or in a chunk that is not resident is still sent, after its error line. One instance per
// block kind.
template <class K>
bool send_replication_init_block(const K& block, _ENetPeer* peer);
// DESTROY/BLOCK with the full record, to the subscribers of the block's chunk.
void send_replication_destroy_tree(const Tree& tree);
void send_replication_destroy_wheat(const Wheat& wheat);
// DESTROY/BLOCK with the full record of the block's own kind, to the subscribers of its chunk:
// every kind that leaves a chunk is told, so that no removed block stays on a client's screen.
void send_replication_destroy_block(const Block& block);

// UPSERT/ENTITY with one entry; with a peer whether that send succeeded, else whether at least
// one subscriber of the chunk under the entity was sent to. One instance per entity kind.
template <class K>
bool send_replication_init_entity(const K& entity, _ENetPeer* peer);

// send_replication_destroy_item of a stack that is found; otherwise DESTROY/ITEM with the id to
// everybody.
void send_replication_destroy_item_by_id(item_id id);

// The task lookup of a tree walk: the task with the id, or null.
using TaskLookup = const Task* (*)(task_id id);
// The deepest task tree a walk follows: deeper tasks (only a cycle in the children lists makes
// them) are dropped with their subtree and one error line.
inline constexpr s32 TASK_TREE_DEPTH_LIMIT = 64;
// The task's children first (each by its own kind's instance, their children before them,
// siblings in list order, ids the lookup does not find skipped), then UPSERT/TASK for the task;
// every packet to everybody. One instance per task kind; the first form looks tasks up with
// get_task.
template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_init_task_with_children(const K& task);
template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_init_task_with_children(const K& task, TaskLookup lookup);

// Appends the 64-byte stockpile body: id, owner, start, end, current, capacity (no object byte,
// no slots).
void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile);
// DESTROY/STOCKPILE with the id to everybody.
void send_replication_destroy_stockpile(stockpile_id id);
// UPSERT/PLAYER with the record to everybody.
void send_replication_init_player(const Player& player);

// When the stack is dirty: an UPDATE record and its database write; clears `dirty`.
void flush_dirty_item(ItemStack& stack);

// Sets the outbox's replication senders to this module's.
void fill_replication_outbox(WorldOutbox& outbox);

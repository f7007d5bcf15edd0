// The replication pass: ten times a second (and once more at shut-down) every task, entity,
// block and item stack whose `dirty` flag is set, and that is not DESTROYED, goes out as one
// UPDATE in its latest state, is handed to persistence and has the flag cleared. Entities
// travel in per-player batches (game/server/entity_batches.h); tasks, blocks and stacks one
// packet each. A DESTROYED object is never flushed here: its flag stays for the frame flush.
//
// Order of one pass: tasks (players in table order, kinds in TASK_TYPE order), entities (active
// groups in activation order; Cow, Brimlet, Pig), the batches and the statistics line, the
// carried stacks' slots moved to their carriers' tiles, blocks (chunk storage order, kinds in
// BLOCK_TYPE order), stacks (active groups, pool index order) -- so a stack whose carrier moved
// goes out in the same pass, after the carrier.
//
// Main thread only, while the chunk-group threads wait at their barrier. While the database
// pipeline is active every write is only queued for the frame flush of the same main-loop pass.
// `send_replication_update` and `flush_dirty_item` are declared in game/server/replication.h.
#pragma once

#include <type_traits>

#include "engine/reflection.h"
#include "game/block/block.h"

#include "game/server/entity_batches.h"
#include "game/server/replication.h"

struct Block;
struct Stockpile;
struct Task;

// Copies the members of R that are not NoNetworking, through the embedded base and nested
// records; arrays and strings whole.
template <class R>
void copy_networked_members(R& destination, const R& source) {
    for_each_member<R>([&](const auto& member) {
        if (member.has(NoNetworking)) return;
        using V = typename std::decay_t<decltype(member)>::value_type;
        if constexpr (Reflected<V>)
            copy_networked_members(member.get(destination), member.get(source));
        else
            member.get(destination) = member.get(source);
    });
}

// When the task is dirty: UPDATE/TASK to everybody, its row write ("flush_dirty_task persist
// failed id=% error=%" when that fails) and `dirty` cleared. One instance per task kind.
template <class K>
    requires std::is_base_of_v<Task, K>
void flush_dirty_task(K& task);
// When the entity is dirty: its record into the batches; a persist-eligible entity is marked
// for the frame flush and, with a database connected and no write in the last 10 s, also given
// to persist_entity_if_needed; `dirty` cleared. One instance per entity kind.
template <class K>
void flush_dirty_entity(K& entity, EntityUpdateBatchList& batches, EntityReplicationStats& stats);
// When the block is dirty: UPDATE/BLOCK to its chunk's subscribers, an owned block marked for
// the frame flush, `dirty` cleared. One instance per block kind.
template <class K>
void flush_dirty_block(K& block);
// Moves the slots of the entity's carried stacks to its level-0 tile; a slot that moves flags
// its stack dirty. Nothing for none.
void sync_entity_item_positions(Entity* entity);

// UPDATE/TASK with one entry, to everybody. One instance per task kind.
template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_update_task(const K& task);
// UPDATE/BLOCK with one entry, to the subscribers of the block's chunk. One instance per block
// kind.
template <class K>
void send_replication_update_block(const K& block);
// UPDATE/ITEM: the stack and its slot, to everybody when an entity carries it, else to the
// subscribers of the slot's chunk. A null stack or one without a live slot sends nothing and
// logs a warning.
void send_replication_update_item(const ItemStack* stack);

// The update sender of the object's base class: a task's or a block's.
template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_update_object(const K& task) {
    send_replication_update_task(task);
}
template <class K>
    requires std::is_base_of_v<Block, K>
void send_replication_update_object(const K& block) {
    send_replication_update_block(block);
}
// UPDATE/STOCKPILE with the stockpile body, to everybody; nothing for none.
void send_replication_update_stockpile(const Stockpile& stockpile);
void send_replication_update_stockpile(const Stockpile* stockpile);

// Copies every member that travels on the wire (not NoNetworking) from the source into the
// destination, nested records member by member; the destination's flags, checkpoint time and the
// kind's other NoNetworking members stay. True.
template <class K>
    requires std::is_base_of_v<Block, K>
bool copy_replicated_block_fields(K& destination, const K& source) {
    copy_networked_members(destination, source);
    return true;
}

/*
 * Turns world objects into replication packets and hands them to the network layer. A sender
 * starts with begin, which writes the header, appends keys and a record, and then sends to one
 * peer, to the subscribers of a chunk worked out from the object's position, or to everybody. The
 * by-id init senders first look the live record up and send nothing when it is missing or marked
 * destroyed. Where only a base reference is at hand, the kind visitors recover the concrete class,
 * so that the record goes out in its own layout. fill_replication_outbox publishes the file-local
 * senders to the world and has to run before the world sends through its outbox.
 */
#include "game/server/replication.h"

#include <enet/enet.h>

#include "definitions.h"
#include "engine/temp_storage.h"
#include "game/block/exchange.h"
#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/connections.h"
#include "game/replication_packets.h"
#include "game/task/task.h"

// ---------------------------------------------------------------------------------------------
// Blocks

namespace {

// Returns a packet whose header is already in place, so that a caller only appends its body; the
// bytes it writes next follow the header directly.
Packet begin(REPLICATION_TYPE replication, OBJECT_TYPE object) {
    Packet packet;
    packet_begin_replication(packet, replication, object);
    return packet;
}

// The kind comes from the static class K, not from a field of the record, so K must be the
// concrete kind and not its base.
template <class K>
u8 kind_byte() {
    return ClassKind<K>::kind;
}

// The kind goes ahead of the record because the packet header says only BLOCK or ENTITY, not which
// kind's layout follows.
template <class K>
void write_entry(Packet& packet, const K& record) {
    packet_write(packet, kind_byte<K>());
    packet_write(packet, record);
}

}  // namespace

// Only logs and never stops the send; the sender's name appears in the missing-chunk line alone.
void log_block_tile_problems(const Block& block, std::string_view sender) {
    switch (get_tile(block.pos)) {
        case TILE_TYPE::WATER:
            log_error(TOPIC_NETWORK, "Sending a block on a water tile.");
            break;
        case TILE_TYPE::NONE:
            // get_tile has logged its own line for the missing chunk.
            log_error(TOPIC_NETWORK, "%: missing chunk for block id=% type=% pos=%", sender, block.id,
                      block.block_type, block.pos);
            break;
        case TILE_TYPE::GRASS:
            break;
    }
}

template <class K>
bool send_replication_init_block(const K& block, ENetPeer* peer) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    write_entry(packet, block);
    log_block_tile_problems(block, "send_replication_init_block");
    // A null peer selects routing by the chunk under the block. Both send results are dropped, so
    // the true below says nothing about delivery.
    if (peer)
        (void)server_send_packet(peer, packet, 0);
    else
        (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(block.pos, 0));
    return true;
}

// The template's body is visible only in this file, so other files can link only against the kinds
// instantiated here; the list comes from BLOCK_KINDS, and a kind added there gets its instance
// without a change here.
#define BRIM_INIT_BLOCK_INSTANCE_(C, E, l) template bool send_replication_init_block<C>(const C&, ENetPeer*);
BLOCK_KINDS(BRIM_INIT_BLOCK_INSTANCE_)
#undef BRIM_INIT_BLOCK_INSTANCE_

namespace {

// Goes from the id to its location, from there to the resident chunk, and then through the chunk's
// arrays. False means that nothing was sent: the id is 0 or unknown, the chunk is not resident, or
// no live record has the id.
bool init_block_by_id(block_id id, ENetPeer* peer) {
    if (id == 0) return false;
    auto location = tilemap.block_locations.find(id);
    if (location == tilemap.block_locations.end()) return false;
    Chunk* chunk = get_chunk(location->second);
    if (!chunk) return false;
    bool found = false;
    bool sent = false;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        // This return leaves only the lambda. The walk still visits the remaining kinds, and the
        // flag makes those visits do nothing, so one id yields at most one packet.
        if (found) return;
        const K* block = storage_array<K>(chunk->blocks).find_first([&](const K& record) {
            // A destroyed record can still lie in the array; without this test it would go out as
            // an UPSERT and bring the block back on the clients.
            return record.id == id && !has_flag(record.state, BLOCK_STATE::DESTROYED);
        });
        if (!block) return;
        found = true;
        sent = send_replication_init_block(*block, peer);
    });
    return sent;
}

}  // namespace

namespace {

// The chunk is taken from the record's own position, so the caller must still hold a readable
// record, but the block need no longer be in its chunk's storage.
template <class K>
void send_block_destroy(const K& block) {
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK);
    write_entry(packet, block);
    (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(block.pos, 0));
}

}  // namespace

void send_replication_destroy_tree(const Tree& tree) { send_block_destroy(tree); }
void send_replication_destroy_wheat(const Wheat& wheat) { send_block_destroy(wheat); }
// visit_block passes the record on as its concrete class; sending the Block base directly would
// lose the kind byte and the fields of the kind.
void send_replication_destroy_block(const Block& block) {
    (void)visit_block(block, []<class K>(const K& record) { send_block_destroy(record); });
}

// ---------------------------------------------------------------------------------------------
// Entities

template <class K>
bool send_replication_init_entity(const K& entity, ENetPeer* peer) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
    write_entry(packet, entity);
    // Unlike the block sender, this one reports the outcome: with no peer and no subscriber near
    // the entity the result is false, although nothing went wrong.
    if (peer) return server_send_packet(peer, packet, 0);
    return packet_send_to_chunk_subscribers(packet, world_to_chunk(entity.p)) > 0;
}

#define BRIM_INIT_ENTITY_INSTANCE_(C, E, l) template bool send_replication_init_entity<C>(const C&, ENetPeer*);
ENTITY_KINDS(BRIM_INIT_ENTITY_INSTANCE_)
#undef BRIM_INIT_ENTITY_INSTANCE_

namespace {

// The same search as for blocks, but through the registry of chunk groups, since entities are
// stored per group and not per chunk. False can also mean that the entity was found but its packet
// reached nobody.
bool init_entity_by_id(entity_id id, ENetPeer* peer) {
    if (id == 0) return false;
    auto registered = tilemap.entity_group_registry.find(id);
    if (registered == tilemap.entity_group_registry.end()) return false;
    ChunkGroup* group = get_chunk_group(registered->second);
    if (!group) return false;
    bool found = false;
    bool sent = false;
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (found) return;
        const K* entity = storage_array<K>(group->entities).find_first([&](const K& record) {
            // Passes over entities marked destroyed that still lie in storage, so that a late
            // request cannot announce them again.
            return record.id == id && !has_flag(record.lifecycle_state, ENTITY_STATE::DESTROYED);
        });
        if (!entity) return;
        found = true;
        sent = send_replication_init_entity(*entity, peer);
    });
    return sent;
}

// Sends the type index and the id, not the record. The position is still read, to find the chunk
// whose subscribers are told.
void destroy_entity(const Entity& entity) {
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
    packet_write(packet, entity_type_to_index(entity.entity_type));
    packet_write(packet, entity.id);
    (void)packet_send_to_chunk_subscribers(packet, world_to_chunk(entity.p));
}

// ---------------------------------------------------------------------------------------------
// Item stacks (the pools' guard is held from the lookup through the send)

bool init_item(const ItemStack* stack, ENetPeer* peer) {
    if (!stack) {
        log_warning(TOPIC_ITEMS, "item.replication init failed: null stack");
        return false;
    }
    // Held until the function returns, so that the stack, its slot and its owner belong together
    // in the packet. The send takes the client host's guard while this one is held, so code that
    // needs both must take them in this order.
    std::lock_guard lock(item_pools_mutex);
    // The slot is part of the UPSERT body, so a stack without one cannot be announced at all, not
    // even to a single peer.
    const ItemSlot* slot = get_item_slot(stack->id);
    if (!slot) {
        log_warning(TOPIC_ITEMS, "item.replication init failed: missing slot stack=% type=%", stack->id,
                    stack->item_type);
        return false;
    }
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM);
    packet_write(packet, *stack);
    packet_write(packet, *slot);
    // The owner matters only without a peer: a stack owned by an entity goes to everybody, and one
    // with any other owner or none goes by its slot's tile.
    ItemOwnerLookup owner = get_item_owner(stack->id);
    if (peer)
        (void)server_send_packet(peer, packet, 0);
    else if (owner.found && owner.owner.kind == OWNER_KIND::ENTITY)
        packet_broadcast(packet);
    else
        (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(slot->pos, 0));
    return true;
}

bool init_item_by_id(item_id id, ENetPeer* peer) {
    if (id == 0) return false;
    // init_item locks the same mutex again on this thread, so the mutex has to be recursive.
    // Holding it here as well keeps the stack pointer valid between the lookup and the send.
    std::lock_guard lock(item_pools_mutex);
    const ItemStack* stack = get_item_raw(id);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return false;
    return init_item(stack, peer);
}

// Unlike init_item, a missing slot is no error here, since the body is only the id. The owner and
// slot just choose the audience, and a stack with neither is broadcast so that no client keeps it.
void destroy_item(const ItemStack* stack) {
    if (!stack) return;
    std::lock_guard lock(item_pools_mutex);
    const ItemSlot* slot = get_item_slot_raw(stack->id);
    ItemOwnerLookup owner = get_item_owner(stack->id);
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(packet, stack->id);
    if (owner.found && owner.owner.kind == OWNER_KIND::ENTITY)
        packet_broadcast(packet);
    else if (slot)
        (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(slot->pos, 0));
    else
        packet_broadcast(packet);
}

}  // namespace

// A stack marked destroyed is not turned away here, as it is in init_item_by_id: while the raw
// lookup finds it, it is routed like any other.
void send_replication_destroy_item_by_id(item_id id) {
    std::lock_guard lock(item_pools_mutex);
    if (const ItemStack* stack = get_item_raw(id)) {
        destroy_item(stack);
        return;
    }
    // With no stack there is no owner or slot to route by, so everybody is told.
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(packet, id);
    packet_broadcast(packet);
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

// Wraps get_task in a function whose address fits TaskLookup.
const Task* lookup_live_task(task_id id) { return get_task(id); }

// Post-order: every task after its descendants. The children lists form a tree, but a cycle
// must not run the walk (and the stack) without end, so it stops at a fixed depth.
template <class K>
void send_task_tree(const K& task, TaskLookup lookup, s32 depth) {
    // The root has depth 0, so depths 0 to 63 are sent. In a chain of 70 tasks the one at depth 64
    // logs the error, and it and the five below it are dropped. If A and B list each other, the
    // walk from A sends both 32 times and then stops.
    if (depth >= TASK_TREE_DEPTH_LIMIT) {
        log_error(TOPIC_NETWORK, "Task tree of task % is deeper than 64; its subtree was not sent.", task.id);
        return;
    }
    for (task_id child_id : task.children) {
        const Task* child = lookup(child_id);
        // A child id can outlast its task; skipping it leaves its siblings and the parent to be
        // sent as usual.
        if (!child) continue;
        (void)visit_task(*child, [&](const auto& kind) { send_task_tree(kind, lookup, depth + 1); });
    }
    // Built only after the loop, so that the children's packets leave before the parent's.
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TASK);
    packet_write(packet, task_type_to_index(task.task_type));
    packet_write(packet, task);
    packet_broadcast(packet);
}

// Null is ignored. The visitor picks the template instance for the task's own kind, because a
// plain Task reference would lose that kind's fields.
void init_task_with_children(const Task* task) {
    if (task) (void)visit_task(*task, [](const auto& kind) { send_replication_init_task_with_children(kind); });
}

}  // namespace

template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_init_task_with_children(const K& task) {
    send_task_tree(task, lookup_live_task, 0);
}

// The lookup is a plain function pointer, so a lambda passed here cannot capture anything.
template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_init_task_with_children(const K& task, TaskLookup lookup) {
    send_task_tree(task, lookup, 0);
}

// Both forms are instantiated for each kind, since their bodies are visible only in this file.
#define BRIM_INIT_TASK_INSTANCE_(C, E, l)                                  \
    template void send_replication_init_task_with_children<C>(const C&); \
    template void send_replication_init_task_with_children<C>(const C&, TaskLookup);
TASK_KINDS(BRIM_INIT_TASK_INSTANCE_)
#undef BRIM_INIT_TASK_INSTANCE_

namespace {

// Takes the values rather than a Task, so it can be called after the task is gone. Only this one
// task is reported; its children are not walked.
void destroy_task(entity_id assigned_brimlet, Type task_type, task_id id) {
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
    packet_write(packet, task_type_to_index(task_type));
    packet_write(packet, assigned_brimlet);
    packet_write(packet, id);
    packet_broadcast(packet);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stockpiles and players

void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile) {
    // Written field by field, so the order of these calls is the layout of the body; a change here
    // changes it for every caller of this function.
    packet_write(packet, stockpile.id);
    packet_write(packet, stockpile.owner_id);
    packet_write(packet, stockpile.start);
    packet_write(packet, stockpile.end);
    packet_write(packet, stockpile.current);
    packet_write(packet, stockpile.capacity);
}

namespace {

bool init_stockpile(const Stockpile& stockpile, ENetPeer* peer) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
    write_stockpile_replication_body(packet, stockpile);
    if (peer)
        (void)server_send_packet(peer, packet, 0);
    else
        packet_broadcast(packet);
    return true;
}

}  // namespace

void send_replication_destroy_stockpile(stockpile_id id) {
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::STOCKPILE);
    packet_write(packet, id);
    packet_broadcast(packet);
}

void send_replication_init_player(const Player& player) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
    packet_write(packet, player);
    packet_broadcast(packet);
}

// ---------------------------------------------------------------------------------------------
// The outbox

namespace {

// Every craft order record names its workshop by id and tile, and reaches the subscribers of the
// workshop's chunk. The workshop cycle sends from the chunk-group threads; the sends serialise on
// the client host's guard.
void send_craftorder_record(REPLICATION_TYPE replication, block_id workshop_id, world_tile workshop_tile,
                            const CraftOrder* order, craftorder_id order_id) {
    // The workshop's id and tile come before the order in all three record types. The tile also
    // chooses the chunk, so the workshop itself is never looked up.
    Packet packet = begin(replication, OBJECT_TYPE::CRAFTORDER);
    packet_write(packet, workshop_id);
    packet_write(packet, workshop_tile);
    // A null order marks a removal, where only the id is written; with an order the order_id
    // argument is ignored, which is why the two callers that have one pass 0.
    if (order)
        packet_write(packet, *order);
    else
        packet_write(packet, order_id);
    (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(workshop_tile, 0));
}

void init_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    send_craftorder_record(REPLICATION_TYPE::UPSERT, workshop_id, workshop_tile, &order, 0);
}

void update_craftorder(block_id workshop_id, world_tile workshop_tile, const CraftOrder& order) {
    send_craftorder_record(REPLICATION_TYPE::UPDATE, workshop_id, workshop_tile, &order, 0);
}

void destroy_craftorder(block_id workshop_id, world_tile workshop_tile, craftorder_id order_id) {
    send_craftorder_record(REPLICATION_TYPE::DESTROY, workshop_id, workshop_tile, nullptr, order_id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exchange orders and transactions

namespace {

// The order-family byte of the record's order class (0 for any other class).
u8 order_kind_byte(const Order& order) {
    // Compares the type stored in the record, so it also works through a base reference, where the
    // static type says nothing about the kind.
    if (order.order_type == type_of<AskOrder>()) return u8(ORDER_TYPE::ASKORDER);
    if (order.order_type == type_of<BidOrder>()) return u8(ORDER_TYPE::BIDORDER);
    return 0;
}

// A record for one player by id (nothing without a peer); 0 is every logged-in player.
void send_to_player_or_all(const Packet& packet, player_id player) {
    if (player == 0) {
        packet_broadcast(packet);
        return;
    }
    // A player who is unknown or has no connection is passed over silently, and the caller is not
    // told.
    Player* found = get_player(player);
    if (found && found->peer) (void)server_send_packet(found->peer, packet, 0);
}

// A template, so that packet_write sees the concrete order class; the kind byte comes from the
// caller, which knows it from its own signature.
template <class OrderT>
void init_order(u8 kind, world_tile tile, block_id exchange, const OrderT& order, player_id player) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ORDER);
    packet_write(packet, kind);
    packet_write(packet, tile);
    packet_write(packet, exchange);
    packet_write(packet, order);
    send_to_player_or_all(packet, player);
}

void init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id player) {
    init_order(u8(ORDER_TYPE::BIDORDER), tile, exchange, order, player);
}
void init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id player) {
    init_order(u8(ORDER_TYPE::ASKORDER), tile, exchange, order, player);
}

// The record of the order's own kind, whose layout is the same for both.
void update_order(world_tile tile, block_id exchange, const Order& order, u64 order_id, player_id player) {
    // The kind byte is read from the record because the parameter is only an Order. The id follows
    // separately as a u64, after the record and not before it.
    Packet packet = begin(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ORDER);
    packet_write(packet, order_kind_byte(order));
    packet_write(packet, tile);
    packet_write(packet, exchange);
    packet_write(packet, order);
    packet_write(packet, order_id);
    send_to_player_or_all(packet, player);
}

// The exchange id comes before the tile here, the reverse of the order packets, so the two bodies
// cannot share one reader for these fields.
void init_transaction(world_tile tile, block_id exchange, const Transaction& transaction, player_id player) {
    Packet packet = begin(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TRANSACTION);
    packet_write(packet, exchange);
    packet_write(packet, tile);
    packet_write(packet, transaction);
    send_to_player_or_all(packet, player);
}

// Has no player argument: a removal goes to everybody, even if the order was announced to one
// player only. It carries the id and not the record.
void destroy_order(const Order& order, u64 order_id, world_tile tile, block_id exchange) {
    Packet packet = begin(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ORDER);
    packet_write(packet, order_kind_byte(order));
    packet_write(packet, tile);
    packet_write(packet, exchange);
    packet_write(packet, order_id);
    packet_broadcast(packet);
}

}  // namespace

// Only assigns the members named here and leaves the others as they are.
void fill_replication_outbox(WorldOutbox& outbox) {
    outbox.send_init_bid_order = init_bid_order;
    outbox.send_init_ask_order = init_ask_order;
    outbox.send_update_order = update_order;
    outbox.send_init_transaction = init_transaction;
    // The typed ids are widened to u64, so that bids and asks share destroy_order, which tells
    // them apart by order_type.
    outbox.send_destroy_bid_order = [](const BidOrder& order, world_tile tile, block_id exchange) {
        destroy_order(order, u64(order.id), tile, exchange);
    };
    outbox.send_destroy_ask_order = [](const AskOrder& order, world_tile tile, block_id exchange) {
        destroy_order(order, u64(order.id), tile, exchange);
    };
    outbox.send_init_item = init_item;
    outbox.send_init_item_by_id = init_item_by_id;
    outbox.send_destroy_item = destroy_item;
    outbox.send_init_block_by_id = init_block_by_id;
    outbox.send_init_entity_by_id = init_entity_by_id;
    outbox.send_init_stockpile = init_stockpile;
    outbox.send_init_craftorder = init_craftorder;
    outbox.send_update_craftorder = update_craftorder;
    outbox.send_destroy_craftorder = destroy_craftorder;
    outbox.send_destroy_entity = destroy_entity;
    outbox.send_init_task_with_children = init_task_with_children;
    outbox.send_destroy_task = destroy_task;
}

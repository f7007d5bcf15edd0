/*
 * Packs server events and delivers them to one peer, to all players or to a chunk's subscribers.
 * The three senders go through RpcEventPack, which writes the header and then encodes each payload
 * value with the write_payload overload for its type. The call id comes from the thread's context
 * at packing time, so that context decides which request an event appears to answer.
 * fill_event_outbox connects the world's outbox callbacks to these senders.
 */
#include "game/server/rpc_events.h"

#include <utility>
#include <vector>

#include "engine/context.h"
#include "game/block/exchange_listing.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/connections.h"

namespace {

// The fallback for plain values. Spans and family class bytes match the more specialised overloads
// below, which partial ordering prefers over this one.
template <class T>
void write_payload(Packet& packet, const T& value) {
    packet_write(packet, value);
}

// An array: the s64 count, then each record by its codec, as a growable array travels.
template <class T>
void write_payload(Packet& packet, const std::span<const T>& array) {
    // The cast fixes the count's type on the wire. An empty array is the count 0 and nothing more;
    // three records are the count 3 and then the three.
    packet_write(packet, s64(array.size()));
    for (const T& element : array) packet_write(packet, element);
}

// The family comes from the payload's static type F; only the class itself is a runtime value.
template <ClassFamily F>
void write_payload(Packet& packet, const FamilyClassByte<F>& value) {
    packet_write_class_byte(packet, F, value.type);
}

}  // namespace

// The comma fold runs left to right, so the order of P in the event's row is the wire order.
// Reordering a row changes the packet.
template <RPC_SERVER_ID Id, class... P>
Packet RpcEventPack<Id, P...>::operator()(const P&... payload) const {
    Packet packet;
    packet_write(packet, PACKET_TYPE::RPC_EVENT);
    packet_write(packet, Id);
    packet_write(packet, context.network_rpc_call_id);
    (write_payload(packet, payload), ...);
    return packet;
}

template <RPC_SERVER_ID Id, class... P>
void RpcEventSend<Id, P...>::operator()(ENetPeer* peer, const P&... payload) const {
    (void)server_send_packet(peer, RpcEventPack<Id, P...>{}(payload...), 0);
}

// Packs once for all recipients, so they all see the same call id.
template <RPC_SERVER_ID Id, class... P>
void RpcEventBroadcast<Id, P...>::operator()(const P&... payload) const {
    packet_broadcast(RpcEventPack<Id, P...>{}(payload...));
}

template <RPC_SERVER_ID Id, class... P>
void RpcEventSendToChunk<Id, P...>::operator()(chunk_key key, const P&... payload) const {
    (void)packet_send_to_chunk_subscribers(RpcEventPack<Id, P...>{}(payload...), key);
}

// The operators are defined in this source file, so each table row needs explicit instances for
// callers elsewhere to link.
#define RPC_EVENT_INSTANCES_(NAME, value, lower, ...)                        \
    template struct RpcEventPack<RPC_SERVER_ID::NAME, __VA_ARGS__>;           \
    template struct RpcEventSend<RPC_SERVER_ID::NAME, __VA_ARGS__>;           \
    template struct RpcEventBroadcast<RPC_SERVER_ID::NAME, __VA_ARGS__>;      \
    template struct RpcEventSendToChunk<RPC_SERVER_ID::NAME, __VA_ARGS__>;    \
    void handle_rpc_##lower(__VA_ARGS__) {}
RPC_SERVER_ID_TABLE(RPC_EVENT_INSTANCES_)
#undef RPC_EVENT_INSTANCES_

void fill_event_outbox(WorldOutbox& outbox) {
    outbox.broadcast_task_assignment = [](Type task_type, entity_id brimlet, task_id task) {
        broadcast_rpc_task_assignment(task_type, brimlet, task);
    };
    outbox.send_craft_finish_to_chunk = [](chunk_key key, block_id workshop_id, world_tile workshop_tile) {
        send_rpc_craft_finish_to_chunk(key, workshop_id, workshop_tile);
    };
    outbox.send_exchange_action_result = [](const Player* player, world_tile tile, block_id exchange,
                                            EXCHANGE_ACTION_RESULT result) {
        // A player without a peer has no connection to send to, so the event is dropped without a
        // log line.
        if (!player || !player->peer) return;
        send_rpc_exchange_action_result(player->peer, tile, exchange, result);
    };
    outbox.send_player_contract_upsert = [](const Player* player, const PlayerContract& contract) {
        if (!player || !player->peer) return;
        send_rpc_player_contract_upsert(player->peer, contract);
    };
    // Sent by the fills and the units' steps, not as an answer: under call id 0, whatever
    // request the thread is handling, with the exchange's own tile.
    outbox.send_exchange_items_snapshot = [](Exchange& exchange, player_id player_id) {
        Player* player = get_player(player_id);
        if (!player || !player->peer) return;
        // These vectors own the rows; the spans passed to the packer only point into them, so they
        // must outlive the packing.
        std::vector<ItemStack> stacks;
        std::vector<ItemSlot> slots;
        collect_exchange_items(exchange, player_id, stacks, slots);
        // Packing is the step that reads the call id, so it is zeroed just around it. While
        // request 42 is handled, the packet carries 0 and the context holds 42 again before the
        // send.
        u64 call_id = std::exchange(context.network_rpc_call_id, 0);
        Packet packet = pack_rpc_exchange_items_snapshot(exchange.pos, exchange.id, std::span<const ItemStack>(stacks),
                                                         std::span<const ItemSlot>(slots));
        context.network_rpc_call_id = call_id;
        (void)server_send_packet(player->peer, packet, 0);
    };
    // Unlike the snapshot above, this keeps the current call id and takes the tile and the
    // collected rows from the caller, so it can serve as the answer to a request.
    outbox.send_exchange_items = [](const Player* player, world_tile tile, block_id exchange,
                                    std::span<const ItemStack> stacks, std::span<const ItemSlot> slots) {
        if (player && player->peer) send_rpc_exchange_items_snapshot(player->peer, tile, exchange, stacks, slots);
    };
    outbox.send_ask_orders_snapshot = [](const Player* player, world_tile tile, block_id exchange,
                                         std::span<const AskOrder> orders) {
        if (player && player->peer) send_rpc_ask_orders_snapshot(player->peer, tile, exchange, orders);
    };
    outbox.send_bid_orders_snapshot = [](const Player* player, world_tile tile, block_id exchange,
                                         std::span<const BidOrder> orders) {
        if (player && player->peer) send_rpc_bid_orders_snapshot(player->peer, tile, exchange, orders);
    };
    outbox.send_transactions_snapshot = [](const Player* player, world_tile tile, block_id exchange,
                                           std::span<const Transaction> transactions) {
        if (player && player->peer) send_rpc_transactions_snapshot(player->peer, tile, exchange, transactions);
    };
}

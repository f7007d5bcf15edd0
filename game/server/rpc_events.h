// Server-to-client RPC events: byte 10 (RPC_EVENT), the u16 RPC_SERVER_ID, the u64 call id of
// the packing context (`network_rpc_call_id`: the request being handled, 0 outside one), then
// the payload in the table's wire order (game/rpc_table.h).
//
// Per event, from its row:
// - `pack_rpc_<name>(payload...) -> Packet`: the event in the calling thread's temporary storage;
//   never fails;
// - `send_rpc_<name>(peer, payload...)`: to that peer, channel 0;
// - `broadcast_rpc_<name>(payload...)`: one packet to every logged-in player with a peer;
// - `send_rpc_<name>_to_chunk(key, payload...)`: to the chunk's subscribers;
// - `handle_rpc_<name>(payload...)`: does nothing; the server never receives events.
// The packers and senders are function objects over the row's payload types, so arguments convert
// to those types as they would for a plain function. They may run on the chunk-group threads; the
// senders take the client host's guard (game/server/connections.h).
#pragma once

#include <enet/enet.h>

#include "engine/protocol.h"
#include "game/rpc_table.h"

template <RPC_SERVER_ID Id, class... P>
struct RpcEventPack {
    Packet operator()(const P&... payload) const;
};
template <RPC_SERVER_ID Id, class... P>
struct RpcEventSend {
    void operator()(ENetPeer* peer, const P&... payload) const;
};
template <RPC_SERVER_ID Id, class... P>
struct RpcEventBroadcast {
    void operator()(const P&... payload) const;
};
template <RPC_SERVER_ID Id, class... P>
struct RpcEventSendToChunk {
    void operator()(chunk_key key, const P&... payload) const;
};

#define RPC_EVENT_PROCEDURES_(NAME, value, lower, ...)                                                    \
    inline constexpr RpcEventPack<RPC_SERVER_ID::NAME, __VA_ARGS__> pack_rpc_##lower{};                  \
    inline constexpr RpcEventSend<RPC_SERVER_ID::NAME, __VA_ARGS__> send_rpc_##lower{};                  \
    inline constexpr RpcEventBroadcast<RPC_SERVER_ID::NAME, __VA_ARGS__> broadcast_rpc_##lower{};        \
    inline constexpr RpcEventSendToChunk<RPC_SERVER_ID::NAME, __VA_ARGS__> send_rpc_##lower##_to_chunk{}; \
    void handle_rpc_##lower(__VA_ARGS__);
RPC_SERVER_ID_TABLE(RPC_EVENT_PROCEDURES_)
#undef RPC_EVENT_PROCEDURES_

struct WorldOutbox;
// Sets the outbox's events to this module's senders.
void fill_event_outbox(WorldOutbox& outbox);

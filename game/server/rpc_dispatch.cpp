#include "game/server/rpc_dispatch.h"

#include "definitions.h"
#include "engine/context.h"
#include "game/server/connections.h"
#include "game/commands.h"

namespace {

// One arm: the arguments, the reader's one test (the call id's read included), then the handler
// in the call's context.
template <RPC_CLIENT_ID Id, class Handler>
void run_rpc(Packet& reader, ENetPeer* peer, const Context& call, Handler handler) {
    using Row = RpcClientRow<Id>;
    typename Row::arguments arguments{};
    (void)read_rpc_arguments<Id>(reader, &arguments);
    if (server_packet_failed(reader, peer, PACKET_TYPE::RPC)) return;
    ContextScope scope(call);
    std::apply(
        [&](auto&... value) {
            if constexpr (Row::takes_caller)
                handler(call.network_client.id, std::move(value)...);
            else
                handler(std::move(value)...);
        },
        arguments);
}

}  // namespace

void dispatch_rpc_client(Packet& reader, ENetPeer* peer) {
    u16 id = 0;
    (void)packet_read(reader, &id);
    if (server_packet_failed(reader, peer, PACKET_TYPE::RPC)) return;
    // A missing call id stays in the reader's failure flag until the arguments are tested.
    u64 call_id = 0;
    (void)packet_read(reader, &call_id);
    Client_Context client = make_client_context(peer);
    if (!client_context_valid(client)) {
        log_message(0, 0, "[Warning] Dropping unauthenticated RPC.");
        return;
    }
    Context call = context;
    call.network_client = client;
    call.network_rpc_call_id = call_id;

#define RPC_CLIENT_ARM_(NAME, value, lower, caller, ...)                    \
    case RPC_CLIENT_ID::NAME:                                               \
        run_rpc<RPC_CLIENT_ID::NAME>(reader, peer, call, &handle_rpc_##lower); \
        return;
    switch (RPC_CLIENT_ID(id)) {
        RPC_CLIENT_ID_TABLE(RPC_CLIENT_ARM_)
        default:
            // Ids outside the table are ignored without a line or a reply.
            return;
    }
#undef RPC_CLIENT_ARM_
}

#include "game/server/rpc_dispatch.h"

#include "definitions.h"
#include "engine/packet_codec.h"
#include "game/server/connections.h"

// The arms come with the RPC table; until then a call is read up to its call id and checked.
void dispatch_rpc_client(Packet& reader, ENetPeer* peer) {
    u16 id = 0;
    (void)packet_read(reader, &id);
    if (server_packet_failed(reader, peer, PACKET_TYPE::RPC)) return;
    u64 call_id = 0;
    (void)packet_read(reader, &call_id);
    Client_Context client = make_client_context(peer);
    if (!client_context_valid(client)) {
        log_message(0, 0, "[Warning] Dropping unauthenticated RPC.");
        return;
    }
}

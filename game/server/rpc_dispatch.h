// Client RPCs: byte 9 (RPC), the u16 RPC_CLIENT_ID, the u64 call id the client chose, then the
// arguments of the id. The dispatcher decodes them and runs the id's handler for a logged-in
// caller only, in a copy of the context that names the caller and the call id.
#pragma once

#include <enet/enet.h>

#include "engine/protocol.h"

// The reader after the type byte. A read that fails leaves the reader failed.
void dispatch_rpc_client(Packet& reader, ENetPeer* peer);

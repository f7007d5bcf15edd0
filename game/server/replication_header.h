// The replication header: the three bytes that open every replication packet, the client's own
// included. The bodies that follow are the senders' (records through their packet_write).
#pragma once

#include "engine/protocol.h"
#include "game/object.h"

// Appends REPLICATION (4), the replication type and the object type, one byte each, as they are:
// neither value is checked. Written first, before the body.
void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object);

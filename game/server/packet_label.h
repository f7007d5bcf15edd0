// Packet labels with the object model's names: the engine's labels (engine/logging.h) name the
// object-type byte of a replication header through the caller, and these forms pass OBJECT_TYPE's
// member names ("REPLICATION/UPSERT/TASK").
#pragma once

#include <string>
#include <string_view>

#include "engine/logging.h"

// OBJECT_TYPE's member name of a byte; empty for a byte that names no member.
std::string_view object_type_member_name(u8 value);

std::string log_packet_label(std::string_view bytes);
void log_packet_diagnostic(std::string_view direction, u8 channel, std::string_view bytes);

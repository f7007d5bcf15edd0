/*
 * Forwards to the engine's overloads with an added name callback; the extra argument selects those
 * overloads, so the calls do not recurse.
 */
#include "game/server/packet_label.h"

#include "game/object.h"

std::string_view object_type_member_name(u8 value) { return enum_member_name(OBJECT_TYPE(value)); }

std::string log_packet_label(std::string_view bytes) { return log_packet_label(bytes, object_type_member_name); }

void log_packet_diagnostic(std::string_view direction, u8 channel, std::string_view bytes) {
    log_packet_diagnostic(direction, channel, bytes, object_type_member_name);
}

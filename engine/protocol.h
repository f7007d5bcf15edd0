// The packet buffer and the client packet header enums.
//
// Every message the server builds or parses goes through a Packet: a growable byte buffer with a
// write end (`count`), a read position (`cursor`) and a sticky failure flag. Two primitives carry
// all traffic: pw_bytes appends at the end (pw_reserve is its form for writers that lay out their
// bytes in place) and pr_bytes takes bytes at the read position. A written Packet's buffer lives in
// the building thread's temporary storage, so it must be sent (which copies it) before that storage
// is reset; a read Packet points at bytes that its caller owns. The first read that cannot be
// satisfied sets `failed`, and from then on every read fails without touching the cursor or its
// destination: a parser reads a whole message and tests `failed` once.
//
// Every client packet begins with a PACKET_TYPE byte. The protocol enums are scoped
// (PACKET_TYPE::RPC) so that their member names can be the short ones the protocol uses; each is
// one BRIM_ENUM list, which gives the names (enum_member_name) to packet labels.
#pragma once

#include <cstring>
#include <string_view>
#include <type_traits>

#include "engine/reflection.h"
#include "engine/types.h"

// One list per enum; BRIM_ENUM declares the scoped enum and its member names (enum_member_name).
#define PACKET_TYPE_LIST(X)                                                                        \
    X(NONE, 0) X(ERROR, 1) X(LOGIN_REQUEST, 2) X(LOGIN_REPLY, 3) X(REPLICATION, 4) X(INPUT, 5)    \
    X(DEBUG_GROUP_STATS, 6) X(DEBUG_QUERY_GAME_STATE, 7) X(DEBUG_GAME_STATE_SNAPSHOT, 8) X(RPC, 9) \
    X(RPC_EVENT, 10)
BRIM_ENUM(PACKET_TYPE, u8, false, PACKET_TYPE_LIST)

#define ERROR_CODE_LIST(X) X(NONE, 0) X(MALFORMED_REQUEST, 1)
BRIM_ENUM(ERROR_CODE, u8, false, ERROR_CODE_LIST)

#define LOGIN_RESULT_LIST(X) \
    X(NONE, 0) X(OK, 1) X(UNKNOWN_ACCOUNT, 2) X(ALREADY_LOGGED_IN, 3) X(ALREADY_AUTHENTICATED, 4)
BRIM_ENUM(LOGIN_RESULT, u8, false, LOGIN_RESULT_LIST)

#define REPLICATION_TYPE_LIST(X) X(NONE, 0) X(UPSERT, 1) X(UPDATE, 2) X(DESTROY, 3)
BRIM_ENUM(REPLICATION_TYPE, u8, false, REPLICATION_TYPE_LIST)

// ---------------------------------------------------------------------------------------------
// Packet buffer

// A zeroed Packet is an empty buffer ready for writing, or (after init_packet_to_read) a reader.
// Writing: `data` is null or a block of at least `capacity` >= 64 bytes of the building thread's
// temporary storage (never freed through the Packet), `count` <= `capacity`. Reading: `capacity`
// is the readable length and, while `failed` is clear, 0 <= `cursor` <= `capacity`.
struct Packet {
    u8* data = nullptr;
    s64 count = 0;     // bytes written; the length that is sent
    s64 cursor = 0;    // read position from the start of `data`
    s64 capacity = 0;  // writing: bytes allocated; reading: bytes that may be read
    bool failed = false;
};

// Gives a Packet without a buffer a fresh 64-byte block of temporary storage.
void init_packet_to_write(Packet& packet);
// Grows the buffer by n bytes through the temporary storage, keeping the first `capacity` bytes.
void realloc_packet(Packet& packet, s64 n);
// Doubles the capacity.
void realloc_packet(Packet& packet);

// Appends n >= 0 bytes whose place it returns, for the caller to fill before anything else is
// appended: pw_bytes without the copy, so that a record writer can lay out its bytes in the
// buffer directly. A Packet without a buffer gets one even when n is 0; the capacity doubles until
// the bytes fit, so it is always 64 * 2^k. Cannot fail.
inline u8* pw_reserve(Packet& packet, s64 n) {
    if (!packet.data) init_packet_to_write(packet);
    s64 needed = packet.count + n;
    while (needed > packet.capacity) realloc_packet(packet);
    u8* place = packet.data + packet.count;
    packet.count = needed;
    return place;
}

// Appends n >= 0 bytes copied from `source`. Cannot fail.
inline void pw_bytes(Packet& packet, const void* source, s64 n) {
    u8* place = pw_reserve(packet, n);
    if (n > 0) std::memcpy(place, source, size_t(n));
}

// Makes a zeroed Packet a reader over `length` received bytes; the caller keeps them alive.
inline void init_packet_to_read(Packet& packet, const void* bytes, s64 length) {
    packet.data = static_cast<u8*>(const_cast<void*>(bytes));
    packet.capacity = length;
}

// Whether n bytes can be read now: not failed, data present, n >= 0, cursor >= 0 and
// cursor + n <= capacity. Changes nothing.
inline bool packet_can_read(const Packet& packet, s64 n) {
    return !packet.failed && packet.data && n >= 0 && packet.cursor >= 0 && packet.cursor <= packet.capacity &&
           n <= packet.capacity - packet.cursor;
}

// Sets `failed`; answers false, so that a failing read can end with `return packet_fail(p);`.
inline bool packet_fail(Packet& packet) {
    packet.failed = true;
    return false;
}

// Copies the next n bytes into `destination` and advances the cursor; when they cannot be read,
// sets `failed` and leaves cursor and destination alone.
[[nodiscard]] inline bool pr_bytes(Packet& packet, void* destination, s64 n) {
    if (!packet_can_read(packet, n)) [[unlikely]]
        return packet_fail(packet);
    if (n > 0) std::memcpy(destination, packet.data + packet.cursor, size_t(n));
    packet.cursor += n;
    return true;
}

// Reads a one-byte enum as it arrives: nothing tests that the byte names a member.
template <class E>
    requires(std::is_enum_v<E> && sizeof(E) == 1)
[[nodiscard]] bool packet_read_checked(Packet& packet, E* destination) {
    return pr_bytes(packet, destination, 1);
}

// Reads the PACKET_TYPE byte that opens a client packet.
[[nodiscard]] bool read_message_header_checked(Packet& packet, PACKET_TYPE* type);

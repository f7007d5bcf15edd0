// Client RPCs: byte 9 (RPC), the u16 RPC_CLIENT_ID, the u64 call id the client chose, then the
// arguments of the id in its row's wire order (game/rpc_table.h); bytes after the last
// argument are ignored. The dispatcher decodes them and runs the id's handler for a logged-in
// caller only, in a copy of the context that names the caller and the call id. Main thread.
#pragma once

#include <enet/enet.h>

#include <tuple>
#include <utility>

#include "engine/protocol.h"
#include "game/object.h"
#include "game/record_codecs.h"
#include "game/rpc_table.h"

// The reader after the type byte. A read that fails leaves the reader failed.
void dispatch_rpc_client(Packet& reader, ENetPeer* peer);

// What an argument is on the wire and how it becomes the handler's value: itself, except the
// item class, which travels as its ITEM family byte.
template <class T>
struct RpcWire {
    using type = T;
    static T&& decode(T& value) { return std::move(value); }
};
template <>
struct RpcWire<Type> {
    using type = u8;
    // Bytes 1..9 name the item kinds; any other byte is the empty class. Never fails.
    static Type decode(u8 byte) { return item_index_to_type(byte); }
};

// One row of the command table: whether the handler takes the caller, and its arguments as the
// handler receives them.
template <RPC_CLIENT_ID Id>
struct RpcClientRow;
template <class... A>
std::tuple<A...> rpc_argument_tuple(RpcArgs<A...>);
#define RPC_CLIENT_ROW_(NAME, value, lower, caller, ...)                                   \
    template <>                                                                            \
    struct RpcClientRow<RPC_CLIENT_ID::NAME> {                                             \
        static constexpr bool takes_caller = RPC_CALLER_FLAG_##caller;                     \
        using list = RpcArgs<__VA_ARGS__>;                                                 \
        using arguments = decltype(rpc_argument_tuple(list{}));                            \
    };
RPC_CLIENT_ID_TABLE(RPC_CLIENT_ROW_)
#undef RPC_CLIENT_ROW_

namespace rpc_detail {
template <class... A, size_t... I>
bool read_arguments(Packet& reader, [[maybe_unused]] std::tuple<A...>* out, std::index_sequence<I...>) {
    std::tuple<typename RpcWire<A>::type...> wire{};
    ((void)packet_read(reader, &std::get<I>(wire)), ...);
    if (reader.failed) return false;
    ((std::get<I>(*out) = RpcWire<A>::decode(std::get<I>(wire))), ...);
    return true;
}
}  // namespace rpc_detail

// Reads the id's arguments in wire order and, when every read succeeded, stores them decoded.
// False when the reader is failed afterwards (an earlier failure included).
template <RPC_CLIENT_ID Id>
[[nodiscard]] bool read_rpc_arguments(Packet& reader, typename RpcClientRow<Id>::arguments* out) {
    using Arguments = typename RpcClientRow<Id>::arguments;
    return rpc_detail::read_arguments(reader, out, std::make_index_sequence<std::tuple_size_v<Arguments>>{});
}

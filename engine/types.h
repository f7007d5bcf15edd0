// Fixed-width scalar names and the distinct id types shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

// An unsigned 64-bit id that converts to and from u64 implicitly, but never into another id
// type: passing a block_id where a player_id is expected needs two user conversions and does
// not compile.
template <class Tag>
struct DistinctId {
    u64 value = 0;
    constexpr DistinctId() = default;
    constexpr DistinctId(u64 v) : value(v) {}
    constexpr operator u64() const { return value; }
};

template <class T>
struct is_distinct_id : std::false_type {};
template <class Tag>
struct is_distinct_id<DistinctId<Tag>> : std::true_type {};
template <class T>
inline constexpr bool is_distinct_id_v = is_distinct_id<T>::value;

template <class Tag>
struct std::hash<DistinctId<Tag>> {
    size_t operator()(DistinctId<Tag> id) const noexcept { return std::hash<u64>{}(id.value); }
};

#define BRIMLETS_ID_TYPE(name) \
    struct name##_tag {};      \
    using name = DistinctId<name##_tag>

BRIMLETS_ID_TYPE(player_id);
BRIMLETS_ID_TYPE(entity_id);
BRIMLETS_ID_TYPE(block_id);
BRIMLETS_ID_TYPE(item_id);
BRIMLETS_ID_TYPE(task_id);
BRIMLETS_ID_TYPE(stockpile_id);
BRIMLETS_ID_TYPE(craftorder_id);
BRIMLETS_ID_TYPE(ask_order_id);
BRIMLETS_ID_TYPE(bid_order_id);
BRIMLETS_ID_TYPE(transaction_id);
BRIMLETS_ID_TYPE(player_contract_id);
BRIMLETS_ID_TYPE(chunk_group_id);

#undef BRIMLETS_ID_TYPE

// Fills every wire member of a record with pseudo-random values that its encoding can carry:
// any bytes for plain members, 0 or 1 for bools, a class of the member's family for class
// members, short strings and arrays. Members that are not on the wire are left alone.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/packet_codec.h"
#include "game/object.h"

namespace wire_test {

inline u8 family_size(ClassFamily family) {
    const Type empty = family_index_to_type(family, 0);
    u8 n = 0;
    while (family_index_to_type(family, u8(n + 1)) != empty) ++n;
    return n;
}

template <class T>
void fill_wire_members(T& value, std::mt19937_64& rng);

template <class T>
void fill_value(T& value, std::mt19937_64& rng, ClassFamily family) {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::BOOL) {
        value = (rng() & 1) != 0;
    } else if constexpr (kind == ValueKind::TYPE) {
        value = family_index_to_type(family, u8(1 + rng() % family_size(family)));
    } else if constexpr (kind == ValueKind::STRING) {
        value.assign(rng() % 12, 'a');
        for (char& c : value) c = char('a' + rng() % 26);
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY) {
        value.resize(rng() % 4);
        for (auto& element : value) fill_value(element, rng, family);
    } else if constexpr (wire_detail::is_raw_type<T>()) {
        u8 bytes[sizeof(T)];
        for (u8& b : bytes) b = u8(rng());
        std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        for (auto& element : value) fill_value(element, rng, family);
    } else if constexpr (kind == ValueKind::RECORD) {
        fill_wire_members(value, rng);
    }
}

template <class T>
void fill_wire_members(T& record, std::mt19937_64& rng) {
    for_each_member<T>([&](const auto& member) {
        using V = typename std::decay_t<decltype(member)>::value_type;
        if constexpr (value_kind_of<V>() != ValueKind::POINTER)
            if (!member.has(NoNetworking)) fill_value<V>(member.get(record), rng, member.family);
    });
}

template <class T>
T random_record(u64 seed) {
    std::mt19937_64 rng(seed);
    T record;
    fill_wire_members(record, rng);
    return record;
}

}  // namespace wire_test

// Value codecs: how every networked value becomes bytes in a Packet and back.
//
// One writer `packet_write(packet, value)` and one reader `packet_read(packet, &value) -> bool`
// per networked type, produced from the type itself:
// - plain values (integers, floats, enums, ids, fixed arrays of them, records without gaps such as
//   vec2l) travel as their little-endian memory image; a bool as one byte, read back as byte != 0;
// - a string as its s64 byte count and the bytes; a dynamic array as its s64 element count and
//   the elements. Readers accept counts from 0 to 4096 only, and refuse an array count whose
//   elements cannot fit in the bytes left before they allocate anything;
// - a record with a member table (BRIM_REFLECT) member by member in declaration order, flattened
//   through its base, nested records and fixed arrays; NoNetworking and pointer members are not on
//   the wire; a class reference travels as one byte, its number in the member's family (0 for
//   none or a class outside the family; on reading, any byte outside the family gives Empty).
//
// Members that lie back to back in the record's wire layout (reflection.h: each base an ordinary
// first member) form a run: written with one append, read with one read. The run is the unit of
// a truncated read: a reader stops at the first element (class byte, run, string or array) that
// does not fit, keeps what it stored before and leaves the rest of the record as it was. Nothing
// about the layout is looked up at run time: every plan below is a compile-time constant.
//
// Records with a codec of their own (the hand-written ones) declare non-template overloads, which
// win over the templates here; include their header wherever those records are encoded.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/protocol.h"
#include "engine/reflection.h"

static_assert(std::endian::native == std::endian::little,
              "values travel as their memory image, which the wire defines as little-endian");

// The largest string (bytes) or dynamic array (elements) that a reader accepts.
inline constexpr s64 max_wire_count = 4096;

// ---------------------------------------------------------------------------------------------
// The plain-type rule

// A record whose reader checks what it reads (a received term's text length, say) names itself
// here, so that arrays of it are read element by element through that reader instead of being
// copied in one piece.
template <class R>
struct has_own_codec : std::false_type {};

namespace wire_detail {
template <class R>
constexpr bool is_plain_record();
template <class R>
constexpr bool is_raw_record();
}  // namespace wire_detail

// Plain: an integer, float, bool or enum (ids included), a fixed array of plain elements, or a
// record whose members are all plain and on the wire and lie back to back from its first byte to
// its last. A plain value's memory image is its encoding.
template <class T>
constexpr bool is_plain_type() {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::INTEGER || kind == ValueKind::FLOAT || kind == ValueKind::BOOL ||
                  kind == ValueKind::ENUM)
        return true;
    else if constexpr (kind == ValueKind::FIXED_ARRAY)
        return is_plain_type<typename fixed_array_traits<T>::element_type>();
    else if constexpr (kind == ValueKind::RECORD)
        return wire_detail::is_plain_record<T>();
    else
        return false;
}

namespace wire_detail {

template <class Member>
using member_value_t = typename std::decay_t<Member>::value_type;

template <class R>
constexpr bool is_plain_record() {
    constexpr auto offsets = member_wire_offsets<R>();
    bool plain = true;
    size_t end = 0, i = 0;
    for_each_member<R>([&](const auto& member) {
        using T = member_value_t<decltype(member)>;
        if (member.has(NoNetworking) || !is_plain_type<T>() || offsets[i] != end) plain = false;
        end = offsets[i] + wire_shape_of<T>().size;
        ++i;
    });
    return plain && end == wire_shape_of<R>().size;
}

// Raw: plain, and its memory image can be copied as a whole in both directions. Bools are left out
// (a byte read into a bool must become 0 or 1), and so are records whose compiler layout might not
// be their wire layout.
template <class T>
constexpr bool is_raw_type() {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::INTEGER || kind == ValueKind::FLOAT || kind == ValueKind::ENUM)
        return std::is_trivially_copyable_v<T> && sizeof(T) == wire_shape_of<T>().size;
    else if constexpr (kind == ValueKind::FIXED_ARRAY)
        return is_raw_type<typename fixed_array_traits<T>::element_type>() &&
               sizeof(T) == wire_shape_of<T>().size;
    else if constexpr (kind == ValueKind::RECORD)
        return is_raw_record<T>();
    else
        return false;
}

template <class R>
constexpr bool is_raw_record() {
    if constexpr (has_own_codec<R>::value) {
        return false;  // read element by element through its own reader, also inside arrays
    } else if constexpr (!std::is_trivially_copyable_v<R> || !std::is_standard_layout_v<R>) {
        return false;
    } else {
        bool raw = is_plain_record<R>() && sizeof(R) == wire_shape_of<R>().size;
        for_each_member<R>([&](const auto& member) {
            using T = member_value_t<decltype(member)>;
            if (member.is_base || !is_raw_type<T>()) raw = false;
        });
        return raw;
    }
}

// ---------------------------------------------------------------------------------------------
// Leaves: the record's wire elements before grouping into runs

enum class LeafKind : u8 {
    RAW,         // plain bytes copied as they are
    BOOL,        // one byte: 0 or 1 written, byte != 0 read
    CLASS_BYTE,  // a class reference as its family number
    STRING,
    ARRAY,
};

struct Leaf {
    LeafKind kind;
    ClassFamily family;    // of a class byte
    size_t size;           // bytes on the wire; for strings and arrays the count's 8 (the least)
    size_t layout_offset;  // where the member sits in the record's wire layout
};

constexpr bool is_variable(LeafKind kind) { return kind == LeafKind::STRING || kind == LeafKind::ARRAY; }

template <class R>
constexpr size_t record_leaf_count();

template <class T>
constexpr size_t value_leaf_count() {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::POINTER)
        return 0;
    else if constexpr (is_raw_type<T>() || kind == ValueKind::BOOL || kind == ValueKind::TYPE ||
                       kind == ValueKind::STRING || kind == ValueKind::DYNAMIC_ARRAY)
        return 1;
    else if constexpr (kind == ValueKind::FIXED_ARRAY)
        return fixed_array_traits<T>::size * value_leaf_count<typename fixed_array_traits<T>::element_type>();
    else if constexpr (kind == ValueKind::RECORD)
        return record_leaf_count<T>();
    else
        static_assert(sizeof(T) == 0, "a value without a wire form");
}

template <class R>
constexpr size_t record_leaf_count() {
    size_t count = 0;
    for_each_member<R>([&](const auto& member) {
        if (!member.has(NoNetworking)) count += value_leaf_count<member_value_t<decltype(member)>>();
    });
    return count;
}

template <class R>
constexpr void fill_record_leaves(Leaf* out, size_t& i, size_t offset);

template <class T>
constexpr void fill_value_leaves(Leaf* out, size_t& i, size_t offset, ClassFamily family) {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::POINTER) {
    } else if constexpr (is_raw_type<T>()) {
        out[i++] = {LeafKind::RAW, ClassFamily::NONE, sizeof(T), offset};
    } else if constexpr (kind == ValueKind::BOOL) {
        out[i++] = {LeafKind::BOOL, ClassFamily::NONE, 1, offset};
    } else if constexpr (kind == ValueKind::TYPE) {
        out[i++] = {LeafKind::CLASS_BYTE, family, 1, offset};
    } else if constexpr (kind == ValueKind::STRING) {
        out[i++] = {LeafKind::STRING, ClassFamily::NONE, 8, offset};
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY) {
        out[i++] = {LeafKind::ARRAY, ClassFamily::NONE, 8, offset};
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        using E = typename fixed_array_traits<T>::element_type;
        for (size_t j = 0; j < fixed_array_traits<T>::size; ++j)
            fill_value_leaves<E>(out, i, offset + j * wire_shape_of<E>().size, family);
    } else {
        fill_record_leaves<T>(out, i, offset);
    }
}

template <class R>
constexpr void fill_record_leaves(Leaf* out, size_t& i, size_t offset) {
    constexpr auto offsets = member_wire_offsets<R>();
    size_t k = 0;
    for_each_member<R>([&](const auto& member) {
        if (!member.has(NoNetworking))
            fill_value_leaves<member_value_t<decltype(member)>>(out, i, offset + offsets[k], member.family);
        ++k;
    });
}

// How each leaf is written and read.
struct LeafPlan {
    bool starts_element;      // a new element begins here (the next bounded read)
    size_t element_size;      // of the element that begins here
    size_t offset_in_element; // of this leaf's bytes within its run
    size_t segment_offset;    // fixed leaves: position in their segment (a stretch of fixed leaves
                              // between strings and arrays, written with one append)
    size_t segment_size;      // of the segment that begins here
};

template <class R>
struct RecordWire {
    static constexpr size_t leaf_count = record_leaf_count<R>();

    static constexpr std::array<Leaf, leaf_count> make_leaves() {
        std::array<Leaf, leaf_count> leaves{};
        size_t i = 0;
        fill_record_leaves<R>(leaves.data(), i, 0);
        return leaves;
    }
    static constexpr std::array<Leaf, leaf_count> leaves = make_leaves();

    static constexpr bool joins_run(size_t i) {
        if (i == 0) return false;
        const Leaf& a = leaves[i - 1];
        const Leaf& b = leaves[i];
        bool plain_a = a.kind == LeafKind::RAW || a.kind == LeafKind::BOOL;
        bool plain_b = b.kind == LeafKind::RAW || b.kind == LeafKind::BOOL;
        return plain_a && plain_b && a.layout_offset + a.size == b.layout_offset;
    }

    static constexpr std::array<LeafPlan, leaf_count> make_plans() {
        std::array<LeafPlan, leaf_count> plans{};
        size_t element_start = 0, segment_start = 0, segment = 0;
        for (size_t i = 0; i < leaf_count; ++i) {
            plans[i].starts_element = !joins_run(i);
            if (plans[i].starts_element) element_start = i;
            plans[i].offset_in_element = 0;
            for (size_t j = element_start; j < i; ++j) plans[i].offset_in_element += leaves[j].size;
            plans[element_start].element_size = plans[i].offset_in_element + leaves[i].size;
            if (is_variable(leaves[i].kind)) {
                segment = 0;
                continue;
            }
            if (segment == 0) segment_start = i;
            plans[i].segment_offset = segment;
            segment += leaves[i].size;
            plans[segment_start].segment_size = segment;
        }
        return plans;
    }
    static constexpr std::array<LeafPlan, leaf_count> plans = make_plans();

    static constexpr size_t sum_sizes(bool fixed_only) {
        size_t n = 0;
        for (const Leaf& leaf : leaves)
            if (!fixed_only || !is_variable(leaf.kind)) n += leaf.size;
        return n;
    }
    static constexpr bool has_variable = sum_sizes(true) != sum_sizes(false);
    // Bytes on the wire of a record without strings and arrays; the least for the others.
    static constexpr size_t min_size = sum_sizes(false);
    static constexpr size_t max_element_size = [] {
        size_t n = 1;
        for (size_t i = 0; i < leaf_count; ++i)
            if (!is_variable(leaves[i].kind) && plans[i].element_size > n) n = plans[i].element_size;
        return n;
    }();

    // Leaf index of each member's first leaf.
    static constexpr std::array<size_t, member_count_v<R>> make_member_starts() {
        std::array<size_t, member_count_v<R>> starts{};
        size_t k = 0, n = 0;
        for_each_member<R>([&](const auto& member) {
            starts[k++] = n;
            if (!member.has(NoNetworking)) n += value_leaf_count<member_value_t<decltype(member)>>();
        });
        return starts;
    }
    static constexpr std::array<size_t, member_count_v<R>> member_starts = make_member_starts();
};

// ---------------------------------------------------------------------------------------------
// Visiting the leaves of a record in wire order: f(std::integral_constant<size_t, leaf>, value&)
// -> bool for every leaf, stopping at the first false.

template <class R, size_t First, class V, class F>
bool visit_record(V& record, F& f);

template <class T, size_t First, class V, class F>
bool visit_value(V& value, F& f) {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::POINTER) {
        return true;
    } else if constexpr (is_raw_type<T>() || kind == ValueKind::BOOL || kind == ValueKind::TYPE ||
                         kind == ValueKind::STRING || kind == ValueKind::DYNAMIC_ARRAY) {
        return f(std::integral_constant<size_t, First>{}, value);
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        using E = typename fixed_array_traits<T>::element_type;
        constexpr size_t per = value_leaf_count<E>();
        return [&]<size_t... J>(std::index_sequence<J...>) {
            return (visit_value<E, First + J * per>(value[J], f) && ...);
        }(std::make_index_sequence<fixed_array_traits<T>::size>{});
    } else {
        return visit_record<T, First>(value, f);
    }
}

template <class R, size_t First, class V, class F>
bool visit_record(V& record, F& f) {
    return [&]<size_t... K>(std::index_sequence<K...>) {
        return ([&] {
            constexpr const auto& member = std::get<K>(Reflect<R>::members);
            if constexpr (member.has(NoNetworking))
                return true;
            else
                return visit_value<member_value_t<decltype(member)>, First + RecordWire<R>::member_starts[K]>(
                    member.get(record), f);
        }() && ...);
    }(std::make_index_sequence<member_count_v<R>>{});
}

template <class R, class V, class F>
bool visit_leaves(V& record, F&& f) {
    return visit_record<R, 0>(record, f);
}

}  // namespace wire_detail

// Bytes on the wire of a record (or plain value) without strings and dynamic arrays; for the
// others, the least it can take (each string and array empty).
template <class T>
constexpr size_t wire_min_size() {
    if constexpr (wire_detail::is_raw_type<T>())
        return sizeof(T);
    else if constexpr (std::is_same_v<T, bool>)
        return 1;
    else if constexpr (value_kind_of<T>() == ValueKind::STRING || value_kind_of<T>() == ValueKind::DYNAMIC_ARRAY)
        return 8;
    else
        return wire_detail::RecordWire<T>::min_size;
}

template <class T>
constexpr bool has_fixed_wire_size() {
    if constexpr (value_kind_of<T>() == ValueKind::RECORD && !wire_detail::is_raw_type<T>())
        return !wire_detail::RecordWire<T>::has_variable;
    else
        return value_kind_of<T>() != ValueKind::STRING && value_kind_of<T>() != ValueKind::DYNAMIC_ARRAY;
}

// ---------------------------------------------------------------------------------------------
// Class bytes

namespace wire_detail {

// The class of a family's byte. The object model's mappings are pure, so every family's 256
// answers are taken once; a class byte then costs one table look-up instead of two calls.
inline Type class_of_byte(ClassFamily family, u8 byte) {
    static const auto table = [] {
        std::array<std::array<Type, 256>, class_family_count> t{};
        for (size_t f = 0; f < class_family_count; ++f)
            for (size_t b = 0; b < 256; ++b) t[f][b] = family_index_to_type(ClassFamily(f), u8(b));
        return t;
    }();
    return size_t(family) < class_family_count ? table[size_t(family)][byte] : family_index_to_type(family, byte);
}

}  // namespace wire_detail

// The class's number in `family`; 0 for no class or a class of another family.
inline void packet_write_class_byte(Packet& packet, ClassFamily family, Type type) {
    u8 byte = family_type_to_index(family, type);
    pw_bytes(packet, &byte, 1);
}

// Fails only when the byte is missing; a byte outside the family gives Empty.
[[nodiscard]] inline bool packet_read_class_byte(Packet& packet, ClassFamily family, Type* type) {
    u8 byte = 0;
    if (!pr_bytes(packet, &byte, 1)) return false;
    *type = wire_detail::class_of_byte(family, byte);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writers and readers

template <class T>
    requires(wire_detail::is_raw_type<T>())
void packet_write(Packet& packet, const T& value) {
    pw_bytes(packet, &value, s64(sizeof(T)));
}

template <class T>
    requires(wire_detail::is_raw_type<T>())
[[nodiscard]] bool packet_read(Packet& packet, T* destination) {
    return pr_bytes(packet, destination, s64(sizeof(T)));
}

inline void packet_write(Packet& packet, bool value) {
    u8 byte = value ? 1 : 0;
    pw_bytes(packet, &byte, 1);
}

// A bool holds only 0 or 1, so the byte is stored as byte != 0.
[[nodiscard]] inline bool packet_read(Packet& packet, bool* destination) {
    u8 byte = 0;
    if (!pr_bytes(packet, &byte, 1)) return false;
    *destination = byte != 0;
    return true;
}

// The byte count as s64, then the bytes.
void packet_write(Packet& packet, const std::string& value);
// Any failure (missing count, count outside 0..4096, bytes missing) leaves the empty string.
[[nodiscard]] bool packet_read(Packet& packet, std::string* destination);

template <class T>
void packet_write(Packet& packet, const std::vector<T>& array);
template <class T>
[[nodiscard]] bool packet_read(Packet& packet, std::vector<T>* array);

template <Reflected R>
    requires(!wire_detail::is_raw_type<R>())
void packet_write(Packet& packet, const R& record);
template <Reflected R>
    requires(!wire_detail::is_raw_type<R>())
[[nodiscard]] bool packet_read(Packet& packet, R* record);

template <class T>
void packet_write(Packet& packet, const std::vector<T>& array) {
    s64 count = s64(array.size());
    pw_bytes(packet, &count, 8);
    if constexpr (wire_detail::is_raw_type<T>()) {
        if (count > 0) pw_bytes(packet, array.data(), count * s64(sizeof(T)));
    } else {
        for (const T& element : array) packet_write(packet, element);
    }
}

// The count is consumed even when it is refused. A count that the bytes left cannot hold (at the
// element's least encoded size) fails like a short read, before anything is allocated, so a short
// packet cannot make the reader reserve thousands of elements. Storage grows to exactly the count
// when it is too small and is reused otherwise. On a failed element the earlier elements stay,
// the count stays the announced one and the later elements are value-initialised.
template <class T>
bool packet_read(Packet& packet, std::vector<T>* array) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element storage to read into");
    s64 count = 0;
    if (!packet_read(packet, &count)) return false;
    if (count < 0 || count > max_wire_count) return packet_fail(packet);
    constexpr s64 least = s64(wire_min_size<T>());
    if (count * least > packet.capacity - packet.cursor) return packet_fail(packet);
    if (s64(array->capacity()) < count) array->reserve(size_t(count));
    array->resize(size_t(count));
    if constexpr (wire_detail::is_raw_type<T>()) {
        return count == 0 || pr_bytes(packet, array->data(), count * s64(sizeof(T)));
    } else {
        for (s64 i = 0; i < count; ++i) {
            if (!packet_read(packet, &(*array)[size_t(i)])) {
                for (s64 j = i + 1; j < count; ++j) (*array)[size_t(j)] = T{};
                return false;
            }
        }
        return true;
    }
}

template <Reflected R>
    requires(!wire_detail::is_raw_type<R>())
void packet_write(Packet& packet, const R& record) {
    using W = wire_detail::RecordWire<R>;
    using wire_detail::LeafKind;
    // Each segment of fixed leaves is one append, its bytes written in place.
    u8* out = nullptr;
    wire_detail::visit_leaves<R>(record, [&]<size_t I>(std::integral_constant<size_t, I>, const auto& value) {
        constexpr wire_detail::Leaf leaf = W::leaves[I];
        constexpr wire_detail::LeafPlan plan = W::plans[I];
        if constexpr (wire_detail::is_variable(leaf.kind)) {
            packet_write(packet, value);
        } else {
            if constexpr (plan.segment_offset == 0) out = pw_reserve(packet, s64(plan.segment_size));
            if constexpr (leaf.kind == LeafKind::RAW)
                std::memcpy(out + plan.segment_offset, &value, leaf.size);
            else if constexpr (leaf.kind == LeafKind::BOOL)
                out[plan.segment_offset] = value ? 1 : 0;
            else
                out[plan.segment_offset] = family_type_to_index(leaf.family, value);
        }
        return true;
    });
}

namespace wire_detail {

// Stores one fixed leaf from its wire bytes.
template <class W, size_t I, class V>
void store_leaf(V& value, const u8* bytes) {
    constexpr Leaf leaf = W::leaves[I];
    if constexpr (leaf.kind == LeafKind::RAW)
        std::memcpy(&value, bytes, leaf.size);
    else if constexpr (leaf.kind == LeafKind::BOOL)
        value = *bytes != 0;
    else
        value = class_of_byte(leaf.family, *bytes);
}

}  // namespace wire_detail

template <Reflected R>
    requires(!wire_detail::is_raw_type<R>())
bool packet_read(Packet& packet, R* record) {
    using W = wire_detail::RecordWire<R>;
    using wire_detail::LeafKind;
    if constexpr (W::leaf_count == 0) {
        return !packet.failed;
    } else {
        if constexpr (!W::has_variable) {
            // The whole record is there: one bounded read, then every member from it. The result
            // is the same as element by element.
            u8 bytes[W::min_size];
            if (packet_can_read(packet, s64(W::min_size)) && pr_bytes(packet, bytes, s64(W::min_size))) {
                wire_detail::visit_leaves<R>(*record, [&]<size_t I>(std::integral_constant<size_t, I>, auto& value) {
                    wire_detail::store_leaf<W, I>(value, bytes + W::plans[I].segment_offset);
                    return true;
                });
                return true;
            }
        }
        u8 run[W::max_element_size];
        return wire_detail::visit_leaves<R>(
            *record, [&]<size_t I>(std::integral_constant<size_t, I>, auto& value) -> bool {
                constexpr wire_detail::Leaf leaf = W::leaves[I];
                constexpr wire_detail::LeafPlan plan = W::plans[I];
                if constexpr (wire_detail::is_variable(leaf.kind)) {
                    return packet_read(packet, &value);
                } else {
                    if constexpr (plan.starts_element)
                        if (!pr_bytes(packet, run, s64(plan.element_size))) return false;
                    wire_detail::store_leaf<W, I>(value, run + plan.offset_in_element);
                    return true;
                }
            });
    }
}

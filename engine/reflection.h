// Member tables: the one description of every record's members.
//
// A record is described once, beside its declaration, by a Reflect<R> specialisation that lists
// its members in declaration order: the embedded base first (`base<Block>("block")`), then each
// field with its name, pointer to member and notes. The class descriptor (ClassInfo), the class
// default object files, the packet codec and the database JSON columns are templates over these
// tables, so adding a member to a record is one line in one place.
//
//     struct Tree : Block { s64 material = 16; };
//     BRIM_REFLECT(Tree, base<Block>("block"), field("material", &Tree::material))
//
// A kind embeds its base by single inheritance, so `tree.pos` reads the base's member. Byte
// layouts on the wire never depend on how the compiler lays out a derived record: the codecs
// compute them from the tables (see wire_layout below).
//
// Enums are declared through BRIM_ENUM so that their member names are known to the JSON code.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/format.h"
#include "engine/types.h"

// ---------------------------------------------------------------------------------------------
// Member notes

enum MemberNote : u32 {
    JsonIgnore = 1u << 0,    // not in the JSON texts made from member lists (files, data columns)
    NoNetworking = 1u << 1,  // not in the record's wire form; always also JsonIgnore
    Editor = 1u << 2,        // carried in the descriptor only
    DbTypeName = 1u << 3,    // a class reference stored by name in a JSON data column
    DbCustomJson = 1u << 4,  // the record's JSON data column is made by its own procedures
};

// The note's text ("JsonIgnore"), as files and descriptors name it; empty for no single note.
std::string_view member_note_name(u32 note);

// ---------------------------------------------------------------------------------------------
// Class references

// The family in which a class is numbered; its kind enum gives the class's number.
enum class ClassFamily : u8 { NONE = 0, OBJECT, BLOCK, ITEM, ENTITY, TASK, ORDER };

inline constexpr size_t class_family_count = size_t(ClassFamily::ORDER) + 1;

enum class ValueKind : u8 {
    INTEGER,  // signed and unsigned integers and the id types
    FLOAT,
    BOOL,
    ENUM,
    STRING,
    RECORD,  // a record with a member table
    FIXED_ARRAY,
    DYNAMIC_ARRAY,
    POINTER,
    TYPE,  // a class reference
};

// One member of a class descriptor, in declaration order.
struct MemberInfo {
    std::string_view name;
    ValueKind kind;
    u32 notes;
    bool embedded_base;
    ClassFamily family;  // of a class reference member
};

// The immutable descriptor of one record type.
struct ClassInfo {
    std::string_view name;
    ClassFamily family;  // OBJECT for the base records, the kind's family for a kind, NONE else
    u8 kind;             // the class's number in its family; 0 for none
    // The class's byte as a member of each family names it: `kind` at `family`, 0 at the others.
    // Taken once here, so that writing a class reference is one load instead of a comparison.
    std::array<u8, class_family_count> family_bytes;
    const MemberInfo* members;
    size_t member_count;
    size_t size;
};

// A class reference: names one record type, or nothing when null. Empty (the record without
// members) has a descriptor of its own and stands for "no kind".
struct Type {
    const ClassInfo* info = nullptr;

    constexpr bool operator==(const Type&) const = default;
    constexpr explicit operator bool() const { return info != nullptr; }
    constexpr std::string_view name() const { return info ? info->name : std::string_view{}; }
};

// A class reference prints as its record's name; a null one as "null".
void format_arg(FormatOut& out, Type type);

// ---------------------------------------------------------------------------------------------
// Member tables

template <class R>
struct Reflect;  // specialised for every described record

template <class T>
concept Reflected = requires { Reflect<T>::members; };

template <class Owner, class T>
struct Field {
    using value_type = T;
    static constexpr bool is_base = false;

    std::string_view name;
    T Owner::*pointer;
    u32 notes = 0;
    ClassFamily family = ClassFamily::NONE;

    template <class R>
    constexpr T& get(R& record) const {
        return record.*pointer;
    }
    template <class R>
    constexpr const T& get(const R& record) const {
        return record.*pointer;
    }
    constexpr bool has(u32 note) const { return (notes & note) != 0; }
};

template <class Base>
struct BaseMember {
    using value_type = Base;
    static constexpr bool is_base = true;

    std::string_view name;
    u32 notes = 0;
    ClassFamily family = ClassFamily::NONE;

    template <class R>
    constexpr Base& get(R& record) const {
        return static_cast<Base&>(record);
    }
    template <class R>
    constexpr const Base& get(const R& record) const {
        return static_cast<const Base&>(record);
    }
    constexpr bool has(u32 note) const { return (notes & note) != 0; }
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*pointer, u32 notes = 0) {
    static_assert(!std::is_same_v<T, Type>, "a class reference member names its family: use type_field");
    return {name, pointer, notes, ClassFamily::NONE};
}

// A class reference member; `family` decides its byte on the wire.
template <class Owner>
constexpr Field<Owner, Type> type_field(std::string_view name, Type Owner::*pointer, ClassFamily family,
                                        u32 notes = 0) {
    return {name, pointer, notes, family};
}

// The embedded base: the kind's first member, flattened into the kind in every outside form.
template <class Base>
constexpr BaseMember<Base> base(std::string_view name, u32 notes = 0) {
    return {name, notes, ClassFamily::NONE};
}

#define BRIM_REFLECT(R, ...)                                               \
    template <>                                                            \
    struct Reflect<R> {                                                    \
        using Self = R;                                                    \
        static constexpr std::string_view name = #R;                       \
        static constexpr auto members = std::make_tuple(__VA_ARGS__);      \
    };

template <class R>
inline constexpr size_t member_count_v = std::tuple_size_v<std::decay_t<decltype(Reflect<R>::members)>>;

// Calls f(member) for each entry of R's table in declaration order.
template <class R, class F>
constexpr void for_each_member(F&& f) {
    std::apply([&](const auto&... member) { (f(member), ...); }, Reflect<R>::members);
}

// Calls f(member, index_constant) for each entry; the index is a compile-time constant.
template <class R, class F>
constexpr void for_each_member_indexed(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(Reflect<R>::members), std::integral_constant<size_t, I>{}), ...);
    }(std::make_index_sequence<member_count_v<R>>{});
}

// ---------------------------------------------------------------------------------------------
// Value kinds

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct fixed_array_traits {
    static constexpr bool value = false;
};
template <class T, size_t N>
struct fixed_array_traits<T[N]> {
    static constexpr bool value = true;
    using element_type = T;
    static constexpr size_t size = N;
};
template <class T, size_t N>
struct fixed_array_traits<std::array<T, N>> {
    static constexpr bool value = true;
    using element_type = T;
    static constexpr size_t size = N;
};

template <class T>
constexpr ValueKind value_kind_of() {
    if constexpr (std::is_same_v<T, bool>)
        return ValueKind::BOOL;
    else if constexpr (std::is_same_v<T, Type>)
        return ValueKind::TYPE;
    else if constexpr (std::is_integral_v<T> || is_distinct_id_v<T>)
        return ValueKind::INTEGER;
    else if constexpr (std::is_floating_point_v<T>)
        return ValueKind::FLOAT;
    else if constexpr (std::is_enum_v<T>)
        return ValueKind::ENUM;
    else if constexpr (std::is_same_v<T, std::string>)
        return ValueKind::STRING;
    else if constexpr (is_std_vector<T>::value)
        return ValueKind::DYNAMIC_ARRAY;
    else if constexpr (fixed_array_traits<T>::value)
        return ValueKind::FIXED_ARRAY;
    else if constexpr (std::is_pointer_v<T>)
        return ValueKind::POINTER;
    else if constexpr (Reflected<T>)
        return ValueKind::RECORD;
    else
        static_assert(sizeof(T) == 0, "member of a type without a value kind: give it a member table");
}

// ---------------------------------------------------------------------------------------------
// Enums with member names

template <class E>
struct EnumEntry {
    std::string_view name;
    E value;
};

template <class E>
struct EnumInfo;  // specialised by BRIM_ENUM

template <class E>
concept NamedEnum = requires { EnumInfo<E>::entries; };

#define BRIM_ENUM_MEMBER_(m, v) m = v,
#define BRIM_ENUM_ENTRY_(m, v) EnumEntry<E>{#m, E::m},

// BRIM_ENUM(BLOCK_STATE, u8, true, LIST) with `#define LIST(X) X(NONE, 1) X(BUILDING, 4) ...`
// declares `enum class BLOCK_STATE : u8` and its member names. A flags enum's value is a set of
// members; the JSON code writes it as their names joined by " | ".
#define BRIM_ENUM(Name, Underlying, IsFlags, LIST)                          \
    enum class Name : Underlying { LIST(BRIM_ENUM_MEMBER_) };               \
    template <>                                                             \
    struct EnumInfo<Name> {                                                 \
        using E = Name;                                                     \
        static constexpr std::string_view name = #Name;                     \
        static constexpr bool flags = IsFlags;                              \
        static constexpr EnumEntry<Name> entries[] = {LIST(BRIM_ENUM_ENTRY_)}; \
    };

// Bit operators for a flags enum.
#define BRIM_FLAG_OPERATORS(E)                                                                        \
    constexpr E operator|(E a, E b) { return E(std::underlying_type_t<E>(a) | std::underlying_type_t<E>(b)); } \
    constexpr E operator&(E a, E b) { return E(std::underlying_type_t<E>(a) & std::underlying_type_t<E>(b)); } \
    constexpr E operator~(E a) { return E(~std::underlying_type_t<E>(a)); }                          \
    constexpr E& operator|=(E& a, E b) { return a = a | b; }                                        \
    constexpr E& operator&=(E& a, E b) { return a = a & b; }                                        \
    constexpr bool has_flag(E value, E flag) { return (std::underlying_type_t<E>(value) & std::underlying_type_t<E>(flag)) != 0; }

// The member name of an enum value; empty when it names no member.
template <NamedEnum E>
constexpr std::string_view enum_member_name(E value) {
    for (const auto& entry : EnumInfo<E>::entries)
        if (entry.value == value) return entry.name;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Class descriptors

// The family and number of a class; specialised by the object model for every kind.
template <class R>
struct ClassKind {
    static constexpr ClassFamily family = ClassFamily::NONE;
    static constexpr u8 kind = 0;
};

template <class R>
constexpr std::array<MemberInfo, member_count_v<R>> make_member_infos() {
    std::array<MemberInfo, member_count_v<R>> infos{};
    size_t i = 0;
    for_each_member<R>([&](const auto& member) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        infos[i++] = MemberInfo{member.name, value_kind_of<T>(), member.notes, member.is_base, member.family};
    });
    return infos;
}

template <class R>
inline constexpr auto member_infos_of = make_member_infos<R>();

constexpr std::array<u8, class_family_count> make_family_bytes(ClassFamily family, u8 kind) {
    std::array<u8, class_family_count> bytes{};
    if (size_t(family) < class_family_count) bytes[size_t(family)] = kind;
    return bytes;
}

template <class R>
inline constexpr ClassInfo class_info_of{Reflect<R>::name,
                                         ClassKind<R>::family,
                                         ClassKind<R>::kind,
                                         make_family_bytes(ClassKind<R>::family, ClassKind<R>::kind),
                                         member_infos_of<R>.data(),
                                         member_infos_of<R>.size(),
                                         sizeof(R)};

// The class reference of a described record.
template <class R>
constexpr Type type_of() {
    return Type{&class_info_of<R>};
}

// The class of a family's number (0 and out of range: Empty). Defined by the object model, which
// owns the family tables; the codecs call it when they read a class byte.
Type family_index_to_type(ClassFamily family, u8 index);

// The number of a class in a family: its kind when it belongs to the family, else 0.
constexpr u8 family_type_to_index(ClassFamily family, Type type) {
    return (type.info && size_t(family) < class_family_count) ? type.info->family_bytes[size_t(family)] : 0;
}

// ---------------------------------------------------------------------------------------------
// Wire layout
//
// Where members sit in the record as the protocol sees it: every record laid out like a C
// struct with its base as an ordinary first member, each member at the next offset aligned to
// its alignment. The codecs group members that are contiguous in this layout into runs; a run
// is read in one piece, which decides what a truncated record keeps. Computing it here keeps
// the wire independent of the compiler reusing a base's tail padding.

struct WireShape {
    size_t size;
    size_t align;
};

template <class T>
constexpr WireShape wire_shape_of();

template <class R>
constexpr WireShape record_wire_shape() {
    size_t offset = 0, align = 1;
    for_each_member<R>([&](const auto& member) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        constexpr WireShape shape = wire_shape_of<T>();
        offset = (offset + shape.align - 1) / shape.align * shape.align;
        offset += shape.size;
        align = shape.align > align ? shape.align : align;
    });
    return {(offset + align - 1) / align * align, align};
}

template <class T>
constexpr WireShape wire_shape_of() {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::RECORD) {
        return record_wire_shape<T>();
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        constexpr WireShape element = wire_shape_of<typename fixed_array_traits<T>::element_type>();
        return {element.size * fixed_array_traits<T>::size, element.align};
    } else if constexpr (kind == ValueKind::TYPE || kind == ValueKind::POINTER) {
        return {8, 8};
    } else if constexpr (kind == ValueKind::STRING) {
        return {16, 8};  // count and data
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY) {
        return {40, 8};  // count, data, capacity, allocator
    } else if constexpr (is_distinct_id_v<T>) {
        return {8, 8};
    } else {
        return {sizeof(T), alignof(T)};
    }
}

// Offset of each member of R in its wire layout.
template <class R>
constexpr std::array<size_t, member_count_v<R>> member_wire_offsets() {
    std::array<size_t, member_count_v<R>> offsets{};
    size_t offset = 0, i = 0;
    for_each_member<R>([&](const auto& member) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        constexpr WireShape shape = wire_shape_of<T>();
        offset = (offset + shape.align - 1) / shape.align * shape.align;
        offsets[i++] = offset;
        offset += shape.size;
    });
    return offsets;
}

/*
 * Converts between classes and their one-byte family numbers, and resolves class names. Each
 * family has a constant table built at compile time from its kind list, where entry i holds the
 * class numbered i + 1; number 0 is left for Empty. Lookups by number index the table, lookups by
 * class go through family_type_to_index, and lookups by name scan the tables in order.
 */
#include "game/object.h"

#include <array>

#include "game/object_kinds.h"

namespace {

template <class Kinds>
constexpr auto family_table() {
    std::array<Type, Kinds::count> table{};
    size_t i = 0;
    // The list order alone fixes the numbers: the first kind visited lands in table[0] and so gets
    // number 1.
    Kinds::for_each([&]<class K>(std::type_identity<K>) { table[i++] = type_of<K>(); });
    return table;
}

constexpr auto object_types = family_table<ObjectKinds>();
constexpr auto block_types = family_table<BlockKinds>();
constexpr auto item_types = family_table<ItemKinds>();
constexpr auto entity_types = family_table<EntityKinds>();
constexpr auto task_types = family_table<TaskKinds>();
constexpr auto order_types = family_table<OrderKinds>();

template <size_t N>
u8 at_index(const std::array<Type, N>&, s32 position) {
    // The cast turns -1 into 4294967295, so one comparison rejects both negative and too large
    // positions.
    return u32(position) < N ? u8(position + 1) : 0;
}

template <size_t N>
Type index_to_type(const std::array<Type, N>& table, u8 value) {
    // Value 0 wraps to 255, which is past the end of these short tables and gives Empty. Item
    // value 5 reads table[4], Log.
    u8 at = u8(value - 1);
    return at < N ? table[at] : type_of<Empty>();
}

template <size_t N>
std::string_view type_name(const std::array<Type, N>& table, u8 value) {
    u8 at = u8(value - 1);
    return at < N ? table[at].name() : std::string_view{};
}

}  // namespace

// A class's number in a family is a byte of its descriptor: one load, no search.
#define BRIM_FAMILY_MAPPINGS_(f, F)                                                               \
    s32 f##_type_count() { return s32(f##_types.size()); }                                        \
    u8 f##_type_at_index(s32 position) { return at_index(f##_types, position); }                  \
    Type f##_index_to_type(u8 value) { return index_to_type(f##_types, value); }                  \
    u8 f##_type_to_index(Type type) { return family_type_to_index(ClassFamily::F, type); }        \
    std::string_view f##_type_name(u8 value) { return type_name(f##_types, value); }

// The first argument is pasted into both the function names and the table name, so each table must
// be called <f>_types.
BRIM_FAMILY_MAPPINGS_(object, OBJECT)
BRIM_FAMILY_MAPPINGS_(block, BLOCK)
BRIM_FAMILY_MAPPINGS_(item, ITEM)
BRIM_FAMILY_MAPPINGS_(entity, ENTITY)
BRIM_FAMILY_MAPPINGS_(task, TASK)
BRIM_FAMILY_MAPPINGS_(order, ORDER)
#undef BRIM_FAMILY_MAPPINGS_

Type family_index_to_type(ClassFamily family, u8 index) {
    // NONE and values outside the enum both reach the Empty return after the switch.
    switch (family) {
        case ClassFamily::OBJECT:
            return object_index_to_type(index);
        case ClassFamily::BLOCK:
            return block_index_to_type(index);
        case ClassFamily::ITEM:
            return item_index_to_type(index);
        case ClassFamily::ENTITY:
            return entity_index_to_type(index);
        case ClassFamily::TASK:
            return task_index_to_type(index);
        case ClassFamily::ORDER:
            return order_index_to_type(index);
        case ClassFamily::NONE:
            break;
    }
    return type_of<Empty>();
}

// A miss looks the same as the name "Empty"; cdo_name_to_type tells the two apart through its
// found flag.
Type item_name_to_type(std::string_view name) {
    for (Type type : item_types)
        if (type.name() == name) return type;
    return type_of<Empty>();
}

TypeLookup cdo_name_to_type(std::string_view name) {
    // Empty and Object belong to no kind list, so the table searches below would miss them.
    if (name.empty() || name == type_of<Empty>().name()) return {type_of<Empty>(), true};
    if (name == type_of<Object>().name()) return {type_of<Object>(), true};
    Type found;
    auto search = [&](const auto& types) {
        // Once found is set, later families cannot replace it, so the first match in search order
        // wins.
        for (Type type : types)
            if (!found && type.name() == name) found = type;
    };
    search(object_types);
    search(block_types);
    search(item_types);
    search(entity_types);
    search(task_types);
    search(order_types);
    return {found, bool(found)};
}

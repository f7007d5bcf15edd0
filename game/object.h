// Objects, classes and kinds.
//
// Every game record is an object: it begins with the class header `Object`, whose
// `object_type` names its base record (one of the ten of OBJECT_KINDS). The concrete kinds of
// the five families with kinds (blocks, items, entities, tasks, orders) derive from their base
// record, which carries a second class reference naming the kind (`block_type`,
// `item_type`, `entity_type`, `task_type`, `order_type`). Nothing dispatches through virtual
// functions: per-kind code tests the kind reference against the family's kinds in enum order
// and runs the first match (visit_block and the others in game/object_kinds.h).
//
// Each family's kinds are listed once below, in enum order, as an X-macro
// `X(Class, ENUM_MEMBER, lower)`; the kind enums, the per-kind storages, the class default
// object registries, the name tables and the kind switches all expand from these lists. The
// enum order is the kind's byte on the wire, its code inside generated ids, and the order in
// which storages are searched and registries are built: IronOre is the ninth block kind, the
// item kinds Axe .. RawMeat follow Log, and WalkTask, WoodCutTask, MineOreTask come last.
//
// This header only declares the classes (forward declarations and their family numbers); each
// record is defined, with its member table and record defaults, in its own header.
#pragma once

#include <string_view>
#include <type_traits>

#include "engine/reflection.h"

// A generated id (made by world generation for a world-owned block or entity) carries this bit
// and never comes from a counter.
inline constexpr u64 GENERATED_ID_BIT = u64(1) << 62;

// clang-format off
#define OBJECT_KINDS(X)                                                                          \
    X(Block, BLOCK, block) X(CraftOrder, CRAFTORDER, craftorder) X(Entity, ENTITY, entity)       \
    X(Item, ITEM, item) X(ItemStack, ITEMSTACK, itemstack) X(Order, ORDER, order)                \
    X(Player, PLAYER, player) X(Stockpile, STOCKPILE, stockpile) X(Task, TASK, task)             \
    X(Transaction, TRANSACTION, transaction)

#define BLOCK_KINDS(X)                                                                           \
    X(Bed, BED, bed) X(Bush, BUSH, bush) X(Door, DOOR, door) X(Exchange, EXCHANGE, exchange)     \
    X(Tree, TREE, tree) X(Wall, WALL, wall) X(Wheat, WHEAT, wheat)                               \
    X(Workshop, WORKSHOP, workshop) X(IronOre, IRONORE, ironore)

#define ITEM_KINDS(X)                                                                            \
    X(Berry, BERRY, berry) X(Gold, GOLD, gold) X(ItemBed, ITEMBED, itembed)                      \
    X(ItemWheat, ITEMWHEAT, itemwheat) X(Log, LOG, log) X(Axe, AXE, axe)                         \
    X(IronOreItem, IRONOREITEM, ironoreitem) X(Pickaxe, PICKAXE, pickaxe)                        \
    X(RawMeat, RAWMEAT, rawmeat)

#define ENTITY_KINDS(X) X(Cow, COW, cow) X(Brimlet, BRIMLET, brimlet) X(Pig, PIG, pig)

#define TASK_KINDS(X)                                                                            \
    X(BuildTask, BUILDTASK, buildtask) X(BuildsiteHaulTask, BUILDSITEHAULTASK, buildsitehaultask) \
    X(CraftHaulTask, CRAFTHAULTASK, crafthaultask) X(CraftTask, CRAFTTASK, crafttask)            \
    X(ExchangeDepositTask, EXCHANGEDEPOSITTASK, exchangedeposittask)                             \
    X(ExchangeWithdrawTask, EXCHANGEWITHDRAWTASK, exchangewithdrawtask)                          \
    X(GatherTask, GATHERTASK, gathertask) X(HuntTask, HUNTTASK, hunttask)                        \
    X(ReapTask, REAPTASK, reaptask) X(SowTask, SOWTASK, sowtask)                                 \
    X(StockpileHaulTask, STOCKPILEHAULTASK, stockpilehaultask) X(WalkTask, WALKTASK, walktask)   \
    X(WoodCutTask, WOODCUTTASK, woodcuttask) X(MineOreTask, MINEORETASK, mineoretask)

#define ORDER_KINDS(X) X(AskOrder, ASKORDER, askorder) X(BidOrder, BIDORDER, bidorder)
// clang-format on

// The class header of every object: its base record's class.
struct Object {
    Type object_type;
};
BRIM_REFLECT(Object, type_field("object_type", &Object::object_type, ClassFamily::OBJECT, JsonIgnore))

// The record without members. Its class stands for "no kind": kind value 0 and every lookup of a
// number or a name that names no class give it.
struct Empty {};
BRIM_REFLECT(Empty)

// ---------------------------------------------------------------------------------------------
// Kind enums (one unsigned byte; NONE 0 is Empty, the kinds follow from 1 in list order)

#define BRIM_KIND_ENUM_MEMBER_(C, E, l) E,
#define BRIM_KIND_ENUM_ENTRY_(C, E, l) EnumEntry<E_>{#E, E_::E},
#define BRIM_KIND_ENUM(Name, LIST)                                         \
    enum class Name : u8 { NONE = 0, LIST(BRIM_KIND_ENUM_MEMBER_) };        \
    template <>                                                            \
    struct EnumInfo<Name> {                                                \
        using E_ = Name;                                                   \
        static constexpr std::string_view name = #Name;                    \
        static constexpr bool flags = false;                               \
        static constexpr EnumEntry<Name> entries[] = {                     \
            EnumEntry<Name>{"NONE", Name::NONE}, LIST(BRIM_KIND_ENUM_ENTRY_)}; \
    };

BRIM_KIND_ENUM(OBJECT_TYPE, OBJECT_KINDS)
BRIM_KIND_ENUM(BLOCK_TYPE, BLOCK_KINDS)
BRIM_KIND_ENUM(ITEM_TYPE, ITEM_KINDS)
BRIM_KIND_ENUM(ENTITY_TYPE, ENTITY_KINDS)
BRIM_KIND_ENUM(TASK_TYPE, TASK_KINDS)
BRIM_KIND_ENUM(ORDER_TYPE, ORDER_KINDS)

// ---------------------------------------------------------------------------------------------
// Every class with its family and number

#define BRIM_CLASS_KIND_(C, FAMILY, ENUM, E)                               \
    struct C;                                                              \
    template <>                                                            \
    struct ClassKind<C> {                                                  \
        static constexpr ClassFamily family = ClassFamily::FAMILY;         \
        static constexpr u8 kind = u8(ENUM::E);                            \
    };
#define BRIM_OBJECT_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, OBJECT, OBJECT_TYPE, E)
#define BRIM_BLOCK_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, BLOCK, BLOCK_TYPE, E)
#define BRIM_ITEM_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, ITEM, ITEM_TYPE, E)
#define BRIM_ENTITY_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, ENTITY, ENTITY_TYPE, E)
#define BRIM_TASK_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, TASK, TASK_TYPE, E)
#define BRIM_ORDER_CLASS_KIND_(C, E, l) BRIM_CLASS_KIND_(C, ORDER, ORDER_TYPE, E)

OBJECT_KINDS(BRIM_OBJECT_CLASS_KIND_)
BLOCK_KINDS(BRIM_BLOCK_CLASS_KIND_)
ITEM_KINDS(BRIM_ITEM_CLASS_KIND_)
ENTITY_KINDS(BRIM_ENTITY_CLASS_KIND_)
TASK_KINDS(BRIM_TASK_CLASS_KIND_)
ORDER_KINDS(BRIM_ORDER_CLASS_KIND_)

// ---------------------------------------------------------------------------------------------
// Mapping classes to numbers and names, one set per family. They are pure.
//
// <f>_type_count: the number of kinds (object 10, block 9, item 9, entity 3, task 14, order 2).
// <f>_type_at_index(i): the enum value of the i-th kind from 0, i + 1; 0 when i is out of range
//   (compared unsigned, so negative positions are out of range too).
// <f>_index_to_type(value): the class with that number; 0 and values above the count: Empty.
// <f>_type_to_index(class): the class's number; Empty, null and classes of other families: 0.
//   For the object family the class is a base record's and the number an OBJECT_TYPE value.
// <f>_type_name(value): the kind's record name; 0 and values above the count: "".

#define BRIM_FAMILY_MAPPINGS_(f)              \
    s32 f##_type_count();                     \
    u8 f##_type_at_index(s32 position);       \
    Type f##_index_to_type(u8 value);         \
    u8 f##_type_to_index(Type type);          \
    std::string_view f##_type_name(u8 value);

BRIM_FAMILY_MAPPINGS_(object)
BRIM_FAMILY_MAPPINGS_(block)
BRIM_FAMILY_MAPPINGS_(item)
BRIM_FAMILY_MAPPINGS_(entity)
BRIM_FAMILY_MAPPINGS_(task)
BRIM_FAMILY_MAPPINGS_(order)
#undef BRIM_FAMILY_MAPPINGS_

// The item kind whose record name is exactly `name` ("Log"); every other text, the empty one and
// other families' names included: Empty.
Type item_name_to_type(std::string_view name);

struct TypeLookup {
    Type type;
    bool found = false;
};

// The class of any of the 47 classes that have a class default object, of "Object" or of
// "Empty", matched exactly and case-sensitively; the empty text also gives Empty. Any other
// text: a null class, not found. The JSON readers resolve class names with it.
[[nodiscard]] TypeLookup cdo_name_to_type(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The kinds of a family as a type list, in enum order

struct KindListEnd;

template <class... K>
struct KindList {
    // Calls f(std::type_identity<K>{}) for each kind in order.
    template <class F>
    static constexpr void for_each(F&& f) {
        (visit_one<K>(f), ...);
    }
    static constexpr size_t count = (size_t(0) + ... + size_t(!std::is_same_v<K, KindListEnd>));

private:
    template <class T, class F>
    static constexpr void visit_one(F& f) {
        if constexpr (!std::is_same_v<T, KindListEnd>) f(std::type_identity<T>{});
    }
};

#define BRIM_KIND_LIST_ENTRY_(C, E, l) C,
using ObjectKinds = KindList<OBJECT_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;
using BlockKinds = KindList<BLOCK_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;
using ItemKinds = KindList<ITEM_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;
using EntityKinds = KindList<ENTITY_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;
using TaskKinds = KindList<TASK_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;
using OrderKinds = KindList<ORDER_KINDS(BRIM_KIND_LIST_ENTRY_) KindListEnd>;

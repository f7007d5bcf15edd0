// Classes, kinds and record defaults: the family mappings, the name resolvers, the class values
// every new record carries, the small constructors, and the member widths that fix the wire
// layouts of the records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game/id_counters.h"
#include "game/object_kinds.h"

namespace {

// One row describes a family through the free functions that map between its positions, byte
// values, classes and names. The signatures are the same for all families, so a single test can
// run over every row.
struct FamilyCase {
    const char* family;
    s32 (*count)();
    // Takes a position counted from 0 and gives the family's byte value, counted from 1. A
    // position outside the list gives 0, which stands for no kind.
    u8 (*at_index)(s32);
    Type (*index_to_type)(u8);
    u8 (*type_to_index)(Type);
    std::string_view (*name)(u8);
    std::vector<std::string> names;
    Type outsider;  // a class of another family
};

// The names must stand in the order of the byte values, because the test expects name i to have
// the value i + 1. For tasks and orders the outsider is the family's own base, which shows that a
// base is not one of its kinds.
std::vector<FamilyCase> family_cases() {
    return {
        {"object", object_type_count, object_type_at_index, object_index_to_type, object_type_to_index,
         object_type_name,
         {"Block", "CraftOrder", "Entity", "Item", "ItemStack", "Order", "Player", "Stockpile", "Task", "Transaction"},
         type_of<Bed>()},
        {"block", block_type_count, block_type_at_index, block_index_to_type, block_type_to_index, block_type_name,
         {"Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre"}, type_of<Log>()},
        {"item", item_type_count, item_type_at_index, item_index_to_type, item_type_to_index, item_type_name,
         {"Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat"},
         type_of<Bed>()},
        {"entity", entity_type_count, entity_type_at_index, entity_index_to_type, entity_type_to_index,
         entity_type_name, {"Cow", "Brimlet", "Pig"}, type_of<Block>()},
        {"task", task_type_count, task_type_at_index, task_index_to_type, task_type_to_index, task_type_name,
         {"BuildTask", "BuildsiteHaulTask", "CraftHaulTask", "CraftTask", "ExchangeDepositTask",
          "ExchangeWithdrawTask", "GatherTask", "HuntTask", "ReapTask", "SowTask", "StockpileHaulTask", "WalkTask",
          "WoodCutTask", "MineOreTask"},
         type_of<Task>()},
        {"order", order_type_count, order_type_at_index, order_index_to_type, order_type_to_index, order_type_name,
         {"AskOrder", "BidOrder"}, type_of<Order>()},
    };
}

TEST(ObjectModel, FamilyMappingsRoundTripAndFallToEmptyOutsideTheirRange) {
    const Type empty = type_of<Empty>();
    for (const FamilyCase& f : family_cases()) {
        SCOPED_TRACE(f.family);
        const s32 n = s32(f.names.size());
        ASSERT_EQ(f.count(), n);
        for (s32 i = 0; i < n; ++i) {
            // With blocks, position 0 gives 1 for Bed and position 8 gives 9 for IronOre. Every
            // later step of the loop starts from this value and has to lead back to it.
            u8 value = f.at_index(i);
            EXPECT_EQ(value, i + 1);
            Type type = f.index_to_type(value);
            EXPECT_EQ(type.name(), f.names[size_t(i)]);
            EXPECT_EQ(f.name(value), f.names[size_t(i)]);
            EXPECT_EQ(f.type_to_index(type), value);
            // This resolver takes no family, so it has to find the same class among the names of
            // all of them.
            TypeLookup lookup = cdo_name_to_type(f.names[size_t(i)]);
            EXPECT_TRUE(lookup.found);
            EXPECT_EQ(lookup.type, type);
            // the descriptor agrees with the tables
            EXPECT_EQ(family_type_to_index(type.info->family, type), value);
            EXPECT_EQ(family_index_to_type(type.info->family, value), type);
        }
        EXPECT_EQ(f.at_index(n), 0);
        EXPECT_EQ(f.at_index(-1), 0);
        // Covers the values just below and just above the range and the largest byte. For the nine
        // blocks these are 0, 10 and 255, and each gives Empty and an empty name.
        for (u8 outside : {u8(0), u8(n + 1), u8(255)}) {
            EXPECT_EQ(f.index_to_type(outside), empty) << int(outside);
            EXPECT_EQ(f.name(outside), "") << int(outside);
        }
        // The way back is as forgiving: Empty, no class and a class of another family all give 0,
        // so a caller cannot tell them apart by the value.
        EXPECT_EQ(f.type_to_index(empty), 0);
        EXPECT_EQ(f.type_to_index(Type{}), 0);
        EXPECT_EQ(f.type_to_index(f.outsider), 0);
    }
    EXPECT_EQ(family_index_to_type(ClassFamily::NONE, 1), empty);
    // Orders are numbered in their own family, not by the wire byte of another.
    EXPECT_EQ(order_type_at_index(2), 0);
    EXPECT_EQ(block_index_to_type(9), type_of<IronOre>());
}

// The item resolver answers Empty for anything that it does not know, so the name must match in
// case and length. cdo_name_to_type reports a miss separately, through found.
TEST(ObjectModel, NameResolversMatchExactly) {
    EXPECT_EQ(item_name_to_type("Log"), type_of<Log>());
    EXPECT_EQ(item_name_to_type("log"), type_of<Empty>());
    EXPECT_EQ(item_name_to_type("Tree"), type_of<Empty>());  // a block's name is no item's
    EXPECT_EQ(item_name_to_type(""), type_of<Empty>());
    EXPECT_EQ(item_name_to_type("Logs"), type_of<Empty>());

    // An empty text counts as found and means Empty, while an unknown name gives no class at all.
    // ItemSlot is a record in the code, but it is not among the names that resolve.
    struct Case {
        const char* name;
        Type type;
        bool found;
    } cases[] = {
        {"Pickaxe", type_of<Pickaxe>(), true}, {"Object", type_of<Object>(), true},
        {"Empty", type_of<Empty>(), true},     {"", type_of<Empty>(), true},
        {"pickaxe", Type{}, false},            {"Pickaxes", Type{}, false},
        {"ItemSlot", Type{}, false},           {"world_tile", Type{}, false},
    };
    for (const Case& c : cases) {
        TypeLookup lookup = cdo_name_to_type(c.name);
        EXPECT_EQ(lookup.found, c.found) << c.name;
        EXPECT_EQ(lookup.type, c.type) << c.name;
    }
    EXPECT_EQ(format("%", type_of<Brimlet>()), "Brimlet");
    EXPECT_EQ(enum_member_name(TASK_TYPE::MINEORETASK), "MINEORETASK");
}

// The defaults that the class default object files hold are checked byte for byte through the
// committed data/ files (tests/e2e/data_files_test.cpp); here are the class references that the
// record constructors set, and the defaults of members that no file holds.
TEST(ObjectModel, NewRecordsCarryTheirClassesAndTheDefaultsNoFileHolds) {
    // object_type names the base record and block_type the kind, so a Tree is a Block in the first
    // and a Tree in the second. Items, entities, tasks and orders follow the same scheme.
    Tree tree;
    EXPECT_EQ(tree.object_type, type_of<Block>());
    EXPECT_EQ(tree.block_type, type_of<Tree>());
    Block block;
    EXPECT_EQ(block.object_type, type_of<Block>());
    EXPECT_FALSE(block.block_type);
    EXPECT_EQ(Exchange().block_type, type_of<Exchange>());

    Axe axe;
    EXPECT_EQ(axe.object_type, type_of<Item>());
    EXPECT_EQ(axe.item_type, type_of<Axe>());

    Cow cow;
    EXPECT_EQ(cow.object_type, type_of<Entity>());
    EXPECT_EQ(cow.entity_type, type_of<Cow>());
    EXPECT_EQ(cow.wander_think_timer, -1.0f);  // not drawn yet
    EXPECT_EQ(Pig().entity_type, type_of<Pig>());
    EXPECT_EQ(Brimlet().entity_type, type_of<Brimlet>());

    WoodCutTask cut;
    EXPECT_EQ(cut.object_type, type_of<Task>());
    EXPECT_EQ(cut.task_type, type_of<WoodCutTask>());
    // Two task kinds differ from the others in the action of their tool, and that value is set as
    // soon as the record is constructed.
    EXPECT_EQ(cut.tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(cut.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
    EXPECT_EQ(MineOreTask().tool.action, TOOL_ACTION::MINING);
    EXPECT_EQ(BuildTask().tool.action, TOOL_ACTION::NONE);
    EXPECT_FALSE(Task().task_type);

    AskOrder ask;
    EXPECT_EQ(ask.object_type, type_of<Order>());
    EXPECT_EQ(ask.order_type, type_of<AskOrder>());
    EXPECT_FALSE(ask.item_type);
    EXPECT_EQ(BidOrder().order_type, type_of<BidOrder>());

    // These records have no kinds below them, so object_type holds their own class and is all that
    // identifies them.
    EXPECT_EQ(CraftOrder().object_type, type_of<CraftOrder>());
    EXPECT_EQ(ItemStack().object_type, type_of<ItemStack>());
    EXPECT_EQ(Player().object_type, type_of<Player>());
    EXPECT_EQ(Stockpile().object_type, type_of<Stockpile>());
    EXPECT_EQ(Transaction().object_type, type_of<Transaction>());

    ItemSlot slot;
    EXPECT_EQ(slot.pool_index, -1);  // in no pool
    EXPECT_EQ(slot.owner, ItemOwner{});
    // Compared as a number, so the check holds for a state with no bits set, whatever name the
    // enum may give that value.
    EXPECT_EQ(u8(slot.state), 0);
}

TEST(ObjectModel, AKindRecordIsItsBaseRecord) {
    Bed bed;
    // The values are written through the Bed and read back through references to its bases, which
    // works because a kind inherits the base's members and does not hide them.
    bed.id = 77;
    bed.pos = world_tile(-3, 9);
    bed.state = BLOCK_STATE::BUILDING;
    Block& as_block = bed;
    Object& as_object = bed;
    EXPECT_EQ(as_block.id, 77u);
    EXPECT_EQ(as_block.pos, world_tile(-3, 9));
    EXPECT_EQ(as_block.state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(as_object.object_type, type_of<Block>());

    // The kind switch picks the kind that the reference names, in enum order, or nothing.
    std::string seen;
    // The callback is instantiated for every kind and receives the record as its real type, so
    // Reflect gives the name of the kind that was picked. The return value tells whether there was
    // one.
    EXPECT_TRUE(visit_block(as_block, [&](auto& kind) { seen = Reflect<std::decay_t<decltype(kind)>>::name; }));
    EXPECT_EQ(seen, "Bed");
    Block bare;
    // The callback would change seen if it ran, so the unchanged "Bed" proves that it was not
    // called for a record without a kind.
    EXPECT_FALSE(visit_block(bare, [&](auto&) { seen = "called"; }));
    EXPECT_EQ(seen, "Bed");
    bare.block_type = type_of<Log>();  // a class of another family names no block kind
    EXPECT_FALSE(visit_block(bare, [&](auto&) { seen = "called"; }));
    // Binding the temporary to a const reference keeps the whole MineOreTask alive until the end
    // of the test, although the reference has the base type. It also takes the const path of the
    // visitor.
    const Task& task = MineOreTask();
    EXPECT_TRUE(visit_task(task, [&](const auto& kind) { seen = Reflect<std::decay_t<decltype(kind)>>::name; }));
    EXPECT_EQ(seen, "MineOreTask");
}

TEST(ObjectModel, SmallConstructors) {
    Wall wall;
    // Set beforehand to show that init_block adds the BUILDING bit to the state and does not
    // assign it. A record that is used again therefore keeps its old bits.
    wall.state = BLOCK_STATE::DESTROYED;
    init_block(wall, 12, 3, world_tile(4, -5));
    EXPECT_EQ(wall.id, 12u);
    EXPECT_EQ(wall.owner_id, 3u);
    EXPECT_EQ(wall.pos, world_tile(4, -5));
    EXPECT_EQ(wall.state, BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING);

    // The second place is filled first, to show that set_block_materials writes the first place,
    // 16 of Log, and leaves the rest as it was.
    wall.needed_materials[1] = {type_of<Gold>(), 3};
    set_block_materials(wall);
    EXPECT_EQ(wall.needed_materials[0].material, type_of<Log>());
    EXPECT_EQ(wall.needed_materials[0].amount, 16);
    EXPECT_EQ(wall.needed_materials[1].material, type_of<Gold>());
    EXPECT_EQ(wall.needed_materials[1].amount, 3);
    Exchange exchange;
    Workshop workshop_site;
    Bed bed_site;
    Door door;
    for (Block* block : std::initializer_list<Block*>{&exchange, &workshop_site, &bed_site, &door}) {
        set_block_materials(*block);
        EXPECT_EQ(block->needed_materials[0].material, type_of<Log>()) << block->block_type.name();
    }
    // A Tree is not built from materials, so the call leaves its first place without a class.
    Tree tree;
    set_block_materials(tree);
    EXPECT_FALSE(tree.needed_materials[0].material);

    // Equality looks at the id: the two beds differ in health and still compare equal, until one
    // gets another id.
    Bed a, b;
    a.id = b.id = 5;
    a.health = 1;
    EXPECT_TRUE(a == b);
    b.id = 6;
    EXPECT_FALSE(a == b);

    EXPECT_EQ(block_impostor_category(BLOCK_TYPE::IRONORE), 2);
    EXPECT_EQ(block_impostor_category(BLOCK_TYPE::BUSH), 1);
    EXPECT_EQ(block_impostor_category(BLOCK_TYPE::WHEAT), 3);
    // A value that belongs to no block falls back to 2, the same category as IronOre.
    EXPECT_EQ(block_impostor_category(BLOCK_TYPE(200)), 2);

    // Each kind of owner maps to a separate bit, from 2 for a chunk group up to 32 for an
    // exchange. An owner kind without a case of its own gives 1.
    EXPECT_EQ(item_location(make_entity_owner(9)), 4);
    EXPECT_EQ(item_location(make_workshop_owner(9)), 8);
    EXPECT_EQ(item_location(make_chunk_group_owner(1)), 2);
    EXPECT_EQ(item_location(make_stockpile_owner(1)), 16);
    EXPECT_EQ(item_location(make_exchange_owner(1)), 32);
    EXPECT_EQ(item_location(ItemOwner{OWNER_KIND(9), 0}), 1);

    ItemStack stack;
    // As with init_block, a state set beforehand survives: init_stack fills in the id, class,
    // count and owner and leaves RESERVED in place.
    stack.state = ITEM_STATE::RESERVED;
    init_stack(stack, 8, type_of<Log>(), 12, 4);
    EXPECT_EQ(stack.id, 8u);
    EXPECT_EQ(stack.item_type, type_of<Log>());
    EXPECT_EQ(stack.count, 12);
    EXPECT_EQ(stack.owner_id, 4u);
    EXPECT_EQ(stack.state, ITEM_STATE::RESERVED);

    // The counter is shared by the whole process, so it is set to a known value before the ids are
    // checked. make_craftorder takes the current value and advances it, giving 1 and 2 and leaving
    // 3.
    next_craftorder_id.store(1);
    CraftOrder first = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 3);
    CraftOrder second = make_craftorder(CRAFT_ORDER_TYPE::NONE, type_of<Axe>(), 1);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(first.object_type, type_of<CraftOrder>());
    EXPECT_EQ(first.state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(next_craftorder_id.load(), 3u);
    // Remembering an id moves the counter just past it, from 3 to 11, but an id below the counter
    // changes nothing. This keeps new ids from repeating remembered ones.
    remember_craftorder_id(10);
    EXPECT_EQ(next_craftorder_id.load(), 11u);
    remember_craftorder_id(5);
    EXPECT_EQ(next_craftorder_id.load(), 11u);

    Workshop workshop;
    CraftOrder third = make_craftorder(CRAFT_ORDER_TYPE::INFINITE, type_of<Axe>(), 0);
    workshop.orders = {first, second, third};
    // The result points into the workshop's own vector, so it must not be used after the list has
    // changed.
    EXPECT_EQ(get_craft_order(&workshop, second.id), &workshop.orders[1]);
    EXPECT_EQ(get_craft_order(nullptr, second.id), nullptr);
    // Removal fills the gap with the last order instead of moving the others up: the ids 1, 2, 11
    // become 11, 2. Nothing may rely on the orders keeping their sequence.
    EXPECT_TRUE(remove_craft_order(&workshop, first.id));
    ASSERT_EQ(workshop.orders.size(), 2u);
    EXPECT_EQ(workshop.orders[0].id, third.id);
    EXPECT_EQ(workshop.orders[1].id, second.id);
    EXPECT_FALSE(remove_craft_order(&workshop, first.id));
    EXPECT_FALSE(remove_craft_order(nullptr, second.id));

    // The recipe list is global, so it is emptied before use and again at the end to leave nothing
    // for other tests.
    recipe_list.clear();
    Recipe bed_recipe;
    bed_recipe.primary_output = type_of<ItemBed>();
    bed_recipe.input_count = 1;
    // Both recipes make the same item, and the lookup must give the first in the list. The input
    // count of 1 or 2 tells them apart.
    Recipe second_bed = bed_recipe;
    second_bed.input_count = 2;
    recipe_list = {bed_recipe, second_bed};
    ASSERT_NE(get_recipe(type_of<ItemBed>()), nullptr);
    EXPECT_EQ(get_recipe(type_of<ItemBed>())->input_count, 1);
    EXPECT_EQ(get_recipe(type_of<Axe>()), nullptr);
    recipe_list.clear();

    BlockSpawnResult spawned = block_spawn_ok(4, world_tile(1, 2));
    EXPECT_TRUE(spawned.ok);
    EXPECT_EQ(spawned.error, BlockSpawnError::NONE);
    // A refused spawn has the id 0 and the reason in error. Callers must look at ok or error
    // before they use the id.
    BlockSpawnResult refused = block_spawn_error(BlockSpawnError::POSITION_OCCUPIED);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.id, 0u);
    EXPECT_EQ(item_spawn_error(ItemSpawnError::MISSING_CHUNK_GROUP).id, 0u);
    EXPECT_EQ(item_spawn_ok(7).id, 7u);
}

// ---------------------------------------------------------------------------------------------
// Wire layouts from the member tables: what the packet codec sees of each record.
//
// A record's wire form is its members in order, flattened through bases and records that are not
// plain, without NoNetworking and pointer members; a class reference is one byte, a string or
// dynamic array its count and elements, and members next to each other in the layout form one
// run. The runs and sizes below are those the clients read, so every member width and position
// matters.

struct WireElement {
    char kind;  // 'T' class byte, 'R' plain run, 'C' count of a string or dynamic array
    // For a string this is the 8-byte count plus its characters. For a dynamic array it is the
    // count alone, as the elements follow as entries of their own.
    size_t bytes;
};

// Declared ahead because the two functions call each other: a record is plain if its members are,
// and a member may be a record or an array of records.
template <class T>
constexpr bool wire_plain();

// Tells whether a record can travel as one unbroken block of bytes. end follows where the next
// member has to start, so a skipped member, a part that is not plain or a hole between two members
// makes the answer false, and so does unused space after the last one.
template <class R>
constexpr bool record_plain() {
    bool plain = true;
    size_t end = 0;
    constexpr auto offsets = member_wire_offsets<R>();
    for_each_member_indexed<R>([&](const auto& member, auto index) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        if (member.has(NoNetworking) || !wire_plain<T>() || offsets[index] != end) plain = false;
        end = offsets[index] + wire_shape_of<T>().size;
    });
    return plain && end == wire_shape_of<R>().size;
}

// Classes, strings, dynamic arrays and pointers are never plain. A fixed array is as plain as its
// element type, which leads back into record_plain when that is a record.
template <class T>
constexpr bool wire_plain() {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::RECORD)
        return record_plain<T>();
    else if constexpr (kind == ValueKind::FIXED_ARRAY)
        return wire_plain<typename fixed_array_traits<T>::element_type>();
    else
        return kind == ValueKind::INTEGER || kind == ValueKind::FLOAT || kind == ValueKind::BOOL ||
               kind == ValueKind::ENUM;
}

struct WireLayout {
    std::vector<WireElement> elements;
    // The largest size_t serves as the mark for no open run, since no real offset reaches it.
    size_t run_end = size_t(-1);  // layout offset where the open run ends

    // Extends the last run when the new bytes begin exactly where it ended, and otherwise opens
    // another. Eight bytes at 0 and eight at 8 give R16, but eight at 0 and eight at 12 give R8
    // R8.
    void piece(size_t offset, size_t bytes) {
        if (!elements.empty() && elements.back().kind == 'R' && offset == run_end)
            elements.back().bytes += bytes;
        else
            elements.push_back({'R', bytes});
        run_end = offset + bytes;
    }
    // Adds an entry that cannot be merged and closes the open run, so that bytes after it start a
    // new one.
    void element(char kind, size_t bytes) {
        elements.push_back({kind, bytes});
        run_end = size_t(-1);
    }
    size_t size() const {
        size_t total = 0;
        for (const auto& e : elements) total += e.bytes;
        return total;
    }
    // Gives the short form used in the expected tables, such as T1 T1 R45, where a letter is
    // followed by its byte count.
    std::string text() const {
        std::string s;
        for (const auto& e : elements) s += (s.empty() ? "" : " ") + std::string(1, e.kind) + std::to_string(e.bytes);
        return s;
    }
};

template <class T>
void lay_out_value(WireLayout& out, const T& value, size_t offset);

template <class R>
void lay_out_record(WireLayout& out, const R& record, size_t offset) {
    constexpr auto offsets = member_wire_offsets<R>();
    for_each_member_indexed<R>([&](const auto& member, auto index) {
        using T = typename std::decay_t<decltype(member)>::value_type;
        // Leaves the member out without moving the offsets of the others, so its neighbours join
        // into one run only if their offsets still meet.
        if (member.has(NoNetworking) || value_kind_of<T>() == ValueKind::POINTER) return;
        lay_out_value(out, member.get(record), offset + offsets[index]);
    });
}

template <class T>
void lay_out_value(WireLayout& out, const T& value, size_t offset) {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::TYPE) {
        out.element('T', 1);
    } else if constexpr (kind == ValueKind::STRING) {
        out.element('C', 8 + value.size());
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY) {
        out.element('C', 8);
        // Every element is laid out from offset 0 and so starts a run of its own: three ids give
        // C8 R8 R8 R8. The run is closed after the loop, or a following member whose offset
        // happened to match could be joined to the last element.
        for (const auto& e : value) lay_out_value(out, e, 0);
        out.run_end = size_t(-1);
    } else if constexpr (wire_plain<T>()) {
        out.piece(offset, wire_shape_of<T>().size);
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        using E = typename fixed_array_traits<T>::element_type;
        // Reached when the element is not plain. Each element is placed at its index times the
        // element's size, so that runs inside it get their true offsets.
        for (size_t i = 0; i < fixed_array_traits<T>::size; ++i)
            lay_out_value(out, value[i], offset + i * wire_shape_of<E>().size);
    } else if constexpr (kind == ValueKind::RECORD) {
        lay_out_record(out, value, offset);
    }
}

// Without an argument a default record is measured, so its strings and lists are empty and add
// just their counts.
template <class R>
WireLayout wire_layout(const R& record = R()) {
    WireLayout layout;
    lay_out_record(layout, record, 0);
    return layout;
}

// The part that all blocks share: 2 class bytes, a run of 37, eight materials of 1 + 4 bytes and a
// last run of 4, which makes 83. tail starts with a space and holds what the kind adds.
std::string block_elements(const std::string& tail) {
    std::string s = "T1 T1 R37";
    for (int i = 0; i < 8; ++i) s += " T1 R4";
    return s + " R4" + tail;
}

TEST(ObjectModel, MemberTablesGiveTheWireLayoutsOfTheRecords) {
    struct Case {
        const char* record;
        WireLayout layout;
        std::string elements;
        size_t bytes;
    } cases[] = {
        {"Block", wire_layout<Block>(), block_elements(""), 83},
        {"Bed", wire_layout<Bed>(), block_elements(""), 83},
        {"Exchange", wire_layout<Exchange>(), block_elements(""), 83},
        {"Tree", wire_layout<Tree>(), block_elements(" R8"), 91},
        {"IronOre", wire_layout<IronOre>(), block_elements(" R8"), 91},
        {"Bush", wire_layout<Bush>(), block_elements(" R1 R12"), 96},
        {"Wheat", wire_layout<Wheat>(), block_elements(" R1 R4"), 88},
        {"Workshop", wire_layout<Workshop>(), block_elements(" R2 C8 R1 R4"), 98},
        {"Entity", wire_layout<Entity>(), "T1 T1 R45", 47},
        {"Cow", wire_layout<Cow>(), "T1 T1 R45 R9 R8", 64},
        {"Pig", wire_layout<Pig>(), "T1 T1 R45 R9 R8", 64},
        {"Brimlet", wire_layout<Brimlet>(), "T1 T1 R45 R33 R9 R9", 98},
        {"Item", wire_layout<Item>(), "T1 T1 R1 R1 R9 R9 R9 R8", 39},
        {"Axe", wire_layout<Axe>(), "T1 T1 R1 R1 R9 R9 R9 R8", 39},
        {"ItemStack", wire_layout<ItemStack>(), "T1 R16 T1 R9", 27},
        {"Transaction", wire_layout<Transaction>(), "T1 R24 T1 R32", 58},
        {"CraftOrder", wire_layout<CraftOrder>(), "T1 R10 T1 R4", 16},
        {"Order", wire_layout<Order>(), "T1 T1 R8 T1 R32", 43},
        {"AskOrder", wire_layout<AskOrder>(), "T1 T1 R8 T1 R40", 51},
        {"BidOrder", wire_layout<BidOrder>(), "T1 T1 R8 T1 R40", 51},
        {"ItemSlot", wire_layout<ItemSlot>(), "R1 R41", 42},
    };
    // The two checks support each other: the text fixes where the runs break, and the total
    // catches an error in a row's figures. Bush, for example, needs 83 + 1 + 12 = 96.
    for (const Case& c : cases) {
        EXPECT_EQ(c.layout.text(), c.elements) << c.record;
        EXPECT_EQ(c.layout.size(), c.bytes) << c.record;
    }
}

TEST(ObjectModel, RecordsWithCountsGrowByTheirElements) {
    MineOreTask ore;
    EXPECT_EQ(wire_layout(ore).size(), 67u);
    // Three ids of 8 bytes each add 24 to the 67 of the empty record, which gives 91.
    ore.children = {1, 2, 3};
    EXPECT_EQ(wire_layout(ore).size(), 83u + 8u);
    EXPECT_EQ(wire_layout<Task>().size(), 59u);

    struct Case {
        const char* record;
        size_t fields;  // after the task record
    } kinds[] = {
        {"BuildTask", wire_layout<BuildTask>().size()},
        {"BuildsiteHaulTask", wire_layout<BuildsiteHaulTask>().size()},
        {"CraftHaulTask", wire_layout<CraftHaulTask>().size()},
        {"CraftTask", wire_layout<CraftTask>().size()},
        {"ExchangeDepositTask", wire_layout<ExchangeDepositTask>().size()},
        {"ExchangeWithdrawTask", wire_layout<ExchangeWithdrawTask>().size()},
        {"StockpileHaulTask", wire_layout<StockpileHaulTask>().size()},
        {"WalkTask", wire_layout<WalkTask>().size()},
    };
    // Belongs to kinds by position, so an entry must be added or moved in both lists together.
    const size_t expected[] = {8, 18, 23, 17, 33, 24, 17, 0};
    // The measured size covers the whole record, so the 59 bytes of Task are added to the expected
    // figure: BuildTask needs 59 + 8 = 67, and WalkTask adds nothing to the 59.
    for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(kinds[i].fields, 59 + expected[i]) << kinds[i].record;
    // The first five entries are the task record, 1 + 1 + 33 + 8 + 16 = 59, and the other five
    // make up the 23 bytes that this kind adds.
    EXPECT_EQ(wire_layout<CraftHaulTask>().text(), "T1 T1 R33 C8 R16 R1 R8 T1 R5 R8");

    Player player;
    // The three characters are part of the 41 bytes. The two ids selected below add 8 bytes each,
    // which leads to 57.
    player.username = "abc";
    EXPECT_EQ(wire_layout(player).size(), 41u);
    player.selected_brimlets = {4, 5};
    EXPECT_EQ(wire_layout(player).size(), 57u);

    Workshop workshop;
    // Each order in the list takes the 16 bytes given for CraftOrder in the table above, so two of
    // them add 32.
    workshop.orders.resize(2);
    EXPECT_EQ(wire_layout(workshop).size(), 98u + 32u);
}

}  // namespace

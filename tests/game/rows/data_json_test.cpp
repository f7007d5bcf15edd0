// The data column texts of blocks, entities and tasks and the needed-material column: the exact
// text of every kind, the value forms, and what the readers accept, also after PostgreSQL has
// stored the text as jsonb and handed back its own form of it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "game/cdo.h"
#include "game/cdo_json.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "tests/support/log_capture.h"
#include "tests/support/tabbed_lines.h"
#include "tests/support/test_database.h"

namespace fs = std::filesystem;

namespace {

using test_support::lines;

// A record with one member per line at one tab: {"\"blockid\": 0"} and so on.
std::string flat(std::initializer_list<const char*> members) {
    // Joins the members with a comma, a line break and a tab. An empty list gives "{\n}", the text
    // of a kind that stores nothing. Only the first line of a member is indented here, so a nested
    // value must bring its own tabs, as the "orders" entry does with "[\n\t]".
    std::string out = "{";
    bool first = true;
    for (const char* member : members) {
        out += first ? "\n\t" : ",\n\t";
        out += member;
        first = false;
    }
    return out + "\n}";
}

// Spans several lines inside one member, hence the two tabs before x and y. It must stay above
// kDefaultTexts, whose initializer takes its c_str(): globals of one source file are built in the
// order they are written.
const std::string kTargetAtOrigin = "\"target_p\": {\n\t\t\"x\": 0,\n\t\t\"y\": 0\n\t}";

// The text of a default record of every kind. A kind missing here fails the test below, and so
// does a member added to a kind without deciding whether the column stores it.
const std::map<std::string, std::string, std::less<>> kDefaultTexts = {
    {"Bed", "{\n}"},
    {"Bush", flat({"\"bushstate\": \"GROWING\"", "\"growthprogress\": 0", "\"material\": 64"})},
    {"Door", "{\n}"},
    {"Exchange", "{\n}"},
    {"Tree", flat({"\"material\": 64"})},
    {"Wall", "{\n}"},
    {"Wheat", flat({"\"wheatstate\": \"NONE\"", "\"growthprogress\": 0"})},
    {"Workshop", flat({"\"type\": \"NONE\"", "\"workshopstate\": \"NONE\"", "\"orders\": [\n\t]",
                       "\"active_recipe\": \"\"", "\"has_active_recipe\": false", "\"craft_progress\": 0"})},
    {"IronOre", flat({"\"material\": 4"})},
    {"Cow", flat({kTargetAtOrigin.c_str(), "\"state\": \"IDLE\"", "\"eatingspeed\": 1", "\"eatingtimer\": 5"})},
    {"Brimlet", flat({kTargetAtOrigin.c_str(), "\"speed\": 32", "\"build_speed\": 1", "\"cut_speed\": 1",
                      "\"craft_speed\": 1", "\"equipped_tool_id\": 0", "\"selected\": false"})},
    {"Pig", flat({kTargetAtOrigin.c_str(), "\"state\": \"IDLE\"", "\"eatingspeed\": 1", "\"eatingtimer\": 5"})},
    {"BuildTask", flat({"\"blockid\": 0"})},
    {"BuildsiteHaulTask", flat({"\"blockid\": 0"})},
    {"CraftHaulTask", flat({"\"workshopid\": 0", "\"item_type\": \"\"", "\"itemamount\": 0"})},
    {"CraftTask", flat({"\"workshopid\": 0", "\"craftorderid\": 0", "\"item_type\": \"\""})},
    {"ExchangeDepositTask", flat({"\"haul_state\": \"START\"", "\"itemid\": 0", "\"exchangeid\": 0",
                                  "\"item_type_name\": \"\"", "\"amount\": 0"})},
    {"ExchangeWithdrawTask", flat({"\"exchangeid\": 0", "\"item_type_name\": \"\"", "\"amount\": 0"})},
    {"GatherTask", flat({"\"bushid\": 0"})},
    {"HuntTask", flat({"\"target\": 0"})},
    {"ReapTask", flat({"\"wheatid\": 0"})},
    {"SowTask", flat({"\"wheatid\": 0"})},
    {"StockpileHaulTask", flat({"\"stockpileid\": 0"})},
    {"WalkTask", "{\n}"},
    {"WoodCutTask", flat({"\"treeid\": 0"})},
    {"MineOreTask", flat({"\"oreid\": 0"})},
};

// Runs one writer over every kind of a family. The writer sees the record only through a reference
// to its base, so it has to find the kind from the type stored in the record, as the callers
// outside these tests would with a plain Block, Entity or Task.
template <class Kinds, class Write>
void expect_default_texts(Write write) {
    Kinds::for_each([&]<class K>(std::type_identity<K>) {
        std::string_view name = type_of<K>().name();
        auto expected = kDefaultTexts.find(name);
        // Inside the lambda a failed ASSERT returns from the lambda alone, so one kind without a
        // text is reported and the remaining kinds are still compared.
        ASSERT_NE(expected, kDefaultTexts.end()) << name << " has no expected text";
        K record;
        EXPECT_EQ(write(record), expected->second) << name;
    });
}

TEST(DataJsonWriter, ADefaultRecordOfEveryKindGivesItsText) {
    expect_default_texts<BlockKinds>([](const Block& block) { return block_specialization_to_json(block); });
    expect_default_texts<EntityKinds>([](const Entity& entity) { return entity_specialization_to_json(entity); });
    expect_default_texts<TaskKinds>([](const Task& task) { return task_specialization_to_json(task); });

    // A record of no kind of its family.
    EXPECT_EQ(block_specialization_to_json(Block()), "{}");
    // "{}" without a line break marks a record of no kind. A known kind with nothing to store,
    // such as Bed, gives "{\n}" instead, so the two cases can be told apart.
    EXPECT_EQ(entity_specialization_to_json(Entity()), "{}");
    EXPECT_EQ(task_specialization_to_json(Task()), "{}");
    // The writer goes by block_type and not by the C++ type. A Tree that claims to be a Cow
    // belongs to no block kind, so even its material is left out.
    Tree tree;
    tree.block_type = type_of<Cow>();
    EXPECT_EQ(block_specialization_to_json(tree), "{}");
}

TEST(DataJsonWriter, OwnMembersInTheirValueForms) {
    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 0.5f;
    bush.health = 7;  // the base never shows
    EXPECT_EQ(block_specialization_to_json(bush),
              lines({{0, "{"}, {1, "\"bushstate\": \"GROWN\","}, {1, "\"growthprogress\": 0.5,"}, {1, "\"material\": 64"},
                     {0, "}"}}));

    Cow cow;
    cow.target_p = {1.5f, -2.0f};
    cow.state = COW_STATE::EATING;
    // Floats are rounded to six decimals and lose their trailing zeros: 0.1234567 becomes
    // 0.123457, and the -2.0 above becomes -2 without a point.
    cow.eatingtimer = 0.1234567f;
    EXPECT_EQ(entity_specialization_to_json(cow),
              lines({{0, "{"}, {1, "\"target_p\": {"}, {2, "\"x\": 1.5,"}, {2, "\"y\": -2"}, {1, "},"},
                     {1, "\"state\": \"EATING\","}, {1, "\"eatingspeed\": 1,"}, {1, "\"eatingtimer\": 0.123457"},
                     {0, "}"}}));

    CraftTask craft;
    craft.workshopid = 12;
    craft.craftorderid = 3;
    craft.item_type = type_of<Axe>();
    EXPECT_EQ(task_specialization_to_json(craft), flat({"\"workshopid\": 12", "\"craftorderid\": 3", "\"item_type\": \"Axe\""}));
    CraftHaulTask haul;
    // This task also has a haul_state, which is absent from the expected text: it is runtime state
    // here, while ExchangeDepositTask does store its own.
    haul.item_type = type_of<Log>();
    haul.itemamount = -2;
    EXPECT_EQ(task_specialization_to_json(haul), flat({"\"workshopid\": 0", "\"item_type\": \"Log\"", "\"itemamount\": -2"}));

    // A generated id is above 2^62: written digit for digit, not as a double would round it.
    HuntTask hunt;
    // 2^62 + 12345 is 4611686018427400249. Doubles of that size lie 1024 apart, so a trip through
    // one would give 4611686018427400192 and the id would point at another record.
    hunt.target = GENERATED_ID_BIT | 12345;
    EXPECT_EQ(task_specialization_to_json(hunt), flat({"\"target\": 4611686018427400249"}));
    // The largest u64 catches a writer that goes through a signed 64-bit integer, which would
    // print -1.
    hunt.target = std::numeric_limits<u64>::max();
    EXPECT_EQ(task_specialization_to_json(hunt), flat({"\"target\": 18446744073709551615"}));

    // JSON has no notation for NaN or infinity, so both are written as null. The reader turns null
    // into NaN, which means an infinity does not come back as one.
    bush.growthprogress = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_NE(block_specialization_to_json(bush).find("\"growthprogress\": null,"), std::string::npos);
    bush.growthprogress = -std::numeric_limits<f32>::infinity();
    EXPECT_NE(block_specialization_to_json(bush).find("\"growthprogress\": null,"), std::string::npos);
    // Rounded to six decimals this is zero, and it is written as a plain 0, not in exponent form
    // as 1e-07.
    bush.growthprogress = 0.0000001f;
    EXPECT_NE(block_specialization_to_json(bush).find("\"growthprogress\": 0,"), std::string::npos);

    ExchangeWithdrawTask withdraw;
    withdraw.item_type_name = "a\x1f\"\\\t\n\r\xc3\xa9";
    withdraw.amount = -5;
    EXPECT_EQ(task_specialization_to_json(withdraw),
              flat({"\"exchangeid\": 0", "\"item_type_name\": \"a\\u001f\\\"\\\\\\t\\n\\r\xc3\xa9\"", "\"amount\": -5"}));
}

TEST(DataJsonWriter, NeededMaterialsListOnlyTheSlotsStillWanted) {
    Wall wall;
    // No slot is wanted, yet the column still gets an array, so the reader always has a list to
    // parse.
    EXPECT_EQ(block_needed_materials_to_json(wall), "[\n]");
    wall.needed_materials[0] = {type_of<Log>(), 16};
    wall.needed_materials[2] = {type_of<Axe>(), 0};  // nothing left to deliver
    wall.needed_materials[3] = {Type{}, 4};          // no class
    // Empty is a class like the others and is listed by its name; only the null Type{} counts as
    // no class. Slots 0 and 5 are therefore written as first and second entry, and the slot
    // numbers themselves are not kept.
    wall.needed_materials[5] = {type_of<Empty>(), 2};
    EXPECT_EQ(block_needed_materials_to_json(wall),
              lines({{0, "["}, {1, "{"}, {2, "\"material\": \"Log\","}, {2, "\"amount\": 16"}, {1, "},"}, {1, "{"},
                     {2, "\"material\": \"Empty\","}, {2, "\"amount\": 2"}, {1, "}"}, {0, "]"}}));
}

TEST(DataJsonWriter, TheColumnFilterLeavesOutTheBaseRuntimeMembersPointersAndClasses) {
    const ClassInfo& cow = class_info_of<Cow>;
    std::map<std::string, bool, std::less<>> ignored;
    // Keyed by name so that the order of Cow's members does not matter. True means the filter
    // leaves the member out.
    for (size_t i = 0; i < cow.member_count; ++i) ignored[std::string(cow.members[i].name)] = data_column_ignore(&cow.members[i]);
    // The whole map is compared, so a member added to Cow fails here until it is decided whether
    // the column stores it.
    EXPECT_EQ(ignored, (std::map<std::string, bool, std::less<>>{{"entity", true}, {"target_p", false}, {"state", false},
                                                                 {"eatingspeed", false}, {"eatingtimer", false},
                                                                 {"behaviour", true}, {"path", true},
                                                                 {"wander_think_timer", true}}));
    const ClassInfo& craft = class_info_of<CraftTask>;
    // Ignored by the filter does not mean absent from the text: item_type is still written and
    // read, as a class name. The index 3 depends on the member order of CraftTask and must move
    // with it.
    EXPECT_TRUE(data_column_ignore(&craft.members[3]));  // item_type, a class reference
    // Built by hand, so the two value kinds are checked by themselves, whatever members the real
    // classes happen to have.
    MemberInfo pointer{"p", ValueKind::POINTER, 0, false, ClassFamily::NONE};
    MemberInfo type{"t", ValueKind::TYPE, DbTypeName, false, ClassFamily::ITEM};
    EXPECT_TRUE(data_column_ignore(&pointer));
    EXPECT_TRUE(data_column_ignore(&type));
    EXPECT_TRUE(data_column_ignore(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Readers

struct ReadCase {
    const char* name;
    std::string text;
    // The expected return value. The check below runs for false as well, because a refused text
    // must leave the record as it was.
    bool reads;
    std::function<void(const Bush&)> check;  // of the record after the read
};

TEST(DataJsonReader, BushTexts) {
    // Every stored value differs from its compiled default (GROWING, 0 and 64), so a check can
    // tell a member that was left alone from one that was reset.
    Bush stored;
    stored.bushstate = BUSH_STATE::IDLE;
    stored.growthprogress = 0.75f;
    stored.material = 9;
    stored.health = 33;
    stored.id = 77;
    // Serves the refused texts and also the empty one, which reads successfully but sets nothing.
    // An object that merely lacks keys is different: there the missing members are reset.
    auto unchanged = [](const Bush& bush) {
        EXPECT_EQ(bush.bushstate, BUSH_STATE::IDLE);
        EXPECT_EQ(bush.growthprogress, 0.75f);
        EXPECT_EQ(bush.material, 9);
    };
    const std::vector<ReadCase> cases = {
        {"empty text", "", true, unchanged},
        {"number for an enum", "{\"bushstate\": 3}", true,
         [](const Bush& b) {
             // Enums are written by name but also accepted as a number; 3 is the value of GROWN.
             EXPECT_EQ(b.bushstate, BUSH_STATE::GROWN);
             EXPECT_EQ(b.growthprogress, 0.0f);  // absent: the compiled default, not the stored value
             EXPECT_EQ(b.material, 64);
         }},
        {"any layout", " \r\n\t{\"material\":5,\"bushstate\":\"GROWN\"}\n ", true,
         [](const Bush& b) {
             EXPECT_EQ(b.material, 5);
             EXPECT_EQ(b.bushstate, BUSH_STATE::GROWN);
         }},
        {"later duplicate wins", "{\"material\": 3, \"material\": 5}", true,
         [](const Bush& b) { EXPECT_EQ(b.material, 5); }},
        {"unknown, base and base field keys skipped",
         "{\"colour\": [1, {\"x\": null}], \"block\": {\"health\": 1}, \"health\": \"x\", \"id\": 5, \"material\": 3}", true,
         [](const Bush& b) {
             EXPECT_EQ(b.material, 3);
             // The text holds a string for health, which would be an error for a stored member.
             // Keys the column does not own are skipped before their value type matters.
             EXPECT_EQ(b.health, 33);
             EXPECT_EQ(b.id, 77u);
         }},
        {"null float is NaN, other nulls keep the default", "{\"growthprogress\": null, \"material\": null, \"bushstate\": null}",
         true,
         [](const Bush& b) {
             EXPECT_TRUE(std::isnan(b.growthprogress));
             EXPECT_EQ(b.material, 64);
             EXPECT_EQ(b.bushstate, BUSH_STATE::GROWING);
         }},
        {"unknown enum name", "{\"bushstate\": \"RIPE\"}", false, unchanged},
        {"enum name with blanks", "{\"bushstate\": \" GROWN\"}", false, unchanged},
        {"enum name with its enum's prefix", "{\"bushstate\": \"BUSH_STATE.GROWN\"}", false, unchanged},
        {"enum name in another case", "{\"bushstate\": \"grown\"}", false, unchanged},
        {"trailing text", "{\"material\": 3} {}", false, unchanged},
        {"two values", "{\"material\": 3}\n{\"material\": 4}", false, unchanged},
        {"not well formed", "{\"material\": 3", false, unchanged},
        {"not an object", "[1]", false, unchanged},
        {"string for a number", "{\"material\": \"3\"}", false, unchanged},
        {"fraction for an integer", "{\"material\": 3.5}", false, unchanged},
    };
    test_support::LogCapture log;  // the reader's diagnostics stay out of the output
    for (const ReadCase& c : cases) {
        // Each case starts from a fresh copy, so what one text sets cannot hide a failure in the
        // next.
        Bush bush = stored;
        EXPECT_EQ(block_specialization_from_json(bush, c.text), c.reads) << c.name;
        c.check(bush);
        // Holds for every case, read or refused: the base members and the record's type never come
        // from this column.
        EXPECT_EQ(bush.health, 33) << c.name;
        EXPECT_EQ(bush.block_type, type_of<Bush>()) << c.name;
    }
}

TEST(DataJsonReader, RuntimeMembersStayWhateverKeysTheTextHolds) {
    test_support::LogCapture log;
    Brimlet unit;
    // state and taskid are runtime members and must survive the read although the text names them.
    // speed belongs to the column and is missing from the text, so its 3 must go back to the
    // default 32.
    unit.state = BRIMLET_STATE::HAULING;
    unit.taskid = 9;
    unit.speed = 3;
    ASSERT_TRUE(entity_specialization_from_json(
        unit, "{\"state\": \"IDLE\", \"taskid\": 1, \"path\": \"x\", \"behaviour\": 5, \"equipped_tool_id\": "
              "4611686018427387905, \"target_p\": {\"y\": 2}}"));
    EXPECT_EQ(unit.state, BRIMLET_STATE::HAULING);
    EXPECT_EQ(unit.taskid, 9u);
    EXPECT_EQ(unit.speed, 32.0f);
    // The text holds 2^62 + 1. A reader that parsed numbers as doubles would return 2^62 and lose
    // the low bit.
    EXPECT_EQ(unit.equipped_tool_id, GENERATED_ID_BIT | 1);
    // A nested object may be incomplete as well: only y is in the text, and x ends up at its
    // default 0.
    EXPECT_EQ(unit.target_p.x, 0.0f);
    EXPECT_EQ(unit.target_p.y, 2.0f);

    Exchange exchange;
    exchange.update_subscriptions = {4};
    EXPECT_TRUE(block_specialization_from_json(exchange, "{\"update_subscriptions\": [], \"books\": 1}"));
    EXPECT_EQ(exchange.update_subscriptions, std::vector<player_id>{4});

    Block none;  // a record of no kind: nothing to set, the text must still read
    EXPECT_TRUE(block_specialization_from_json(none, "{\"a\": 1}"));
    // Malformed text is refused even when there is no member to set, so the syntax check does not
    // depend on the kind.
    EXPECT_FALSE(block_specialization_from_json(none, "{"));
}

TEST(DataJsonReader, CraftTasksTakeTheirClassByName) {
    test_support::LogCapture log;
    CraftTask craft;
    craft.item_type = type_of<Log>();
    ASSERT_TRUE(task_specialization_from_json(craft, "{\"item_type\": \"Axe\", \"craftorderid\": 18446744073709551615}"));
    EXPECT_EQ(craft.item_type, type_of<Axe>());
    EXPECT_EQ(craft.craftorderid, std::numeric_limits<u64>::max());
    EXPECT_EQ(craft.workshopid, 0u);
    // An unknown class name is no error: the read succeeds and leaves the null Type{}. A missing
    // key gives Empty instead, as the next read shows, so code using item_type can meet either.
    ASSERT_TRUE(task_specialization_from_json(craft, "{\"item_type\": \"Sword\"}"));  // a class removed since
    EXPECT_EQ(craft.item_type, Type{});
    ASSERT_TRUE(task_specialization_from_json(craft, "{}"));
    EXPECT_EQ(craft.item_type, type_of<Empty>());
    craft.item_type = type_of<Axe>();
    // The wrong JSON type for a class is refused, unlike an unknown name, and the earlier Axe
    // stays.
    EXPECT_FALSE(task_specialization_from_json(craft, "{\"item_type\": 3}"));
    EXPECT_EQ(craft.item_type, type_of<Axe>());

    CraftHaulTask haul;
    haul.haul_state = HAUL_STATE::HAULING;
    ASSERT_TRUE(task_specialization_from_json(haul, "{\"workshopid\": 4, \"item_type\": \"Log\", \"itemamount\": -3, "
                                                    "\"haul_state\": \"START\"}"));
    EXPECT_EQ(haul.workshopid, 4u);
    EXPECT_EQ(haul.item_type, type_of<Log>());
    EXPECT_EQ(haul.itemamount, -3);
    EXPECT_EQ(haul.haul_state, HAUL_STATE::HAULING);
}

TEST(DataJsonReader, NeededMaterials) {
    test_support::LogCapture log;
    auto empty_slot = [](const NeededMaterial& slot) { return slot.material == Type{} && slot.amount == 0; };

    NeededMaterialsRead read = block_needed_materials_from_json("");
    EXPECT_TRUE(read.ok);
    for (const NeededMaterial& slot : read.materials) EXPECT_TRUE(empty_slot(slot));

    // Ten entries with amounts 1 to 10 and the amount ahead of the material. Slot i must hold
    // amount i + 1: entries fill the slots in order, and those past NEEDED_MATERIAL_ROWS are
    // dropped without failing the read.
    std::string ten = "[";
    for (int i = 1; i <= 10; ++i) ten += (i > 1 ? "," : "") + std::string("{\"amount\": ") + std::to_string(i) + ", \"material\": \"Log\"}";
    read = block_needed_materials_from_json(ten + "]");
    ASSERT_TRUE(read.ok);
    for (size_t i = 0; i < NEEDED_MATERIAL_ROWS; ++i) {
        EXPECT_EQ(read.materials[i].material, type_of<Log>());
        EXPECT_EQ(read.materials[i].amount, s32(i) + 1);
    }

    // Here an unknown name becomes Empty and keeps its amount of 7, while craft tasks turn one
    // into Type{}. A missing amount reads as 0.
    read = block_needed_materials_from_json("[{\"material\": \"Unobtainium\", \"amount\": 7}, {\"material\": \"Axe\"}]");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.materials[0].material, type_of<Empty>());
    EXPECT_EQ(read.materials[0].amount, 7);
    EXPECT_EQ(read.materials[1].material, type_of<Axe>());
    EXPECT_EQ(read.materials[1].amount, 0);
    for (size_t i = 2; i < NEEDED_MATERIAL_ROWS; ++i) EXPECT_TRUE(empty_slot(read.materials[i]));

    // Wrong outer value, wrong type for the class, a second value after the array, and an element
    // that is no object. A refused text hands back empty slots throughout, so no half-read list
    // gets out.
    for (const char* text : {"{}", "[{\"material\": 3}]", "[] []", "[1]"}) {
        read = block_needed_materials_from_json(text);
        EXPECT_FALSE(read.ok) << text;
        for (const NeededMaterial& slot : read.materials) EXPECT_TRUE(empty_slot(slot)) << text;
    }
}

// The class default object of a kind may differ from the compiled defaults (an operator edited
// its file); a stored text still takes the compiled ones for the keys it lacks.
TEST(DataJsonReader, AbsentKeysTakeTheCompiledDefaultsNotTheClassDefaultObject) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brimlets-rows-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path previous = fs::current_path();
    // The files are looked up under data/CDO relative to the working directory, so it has to point
    // here during registration and go back before the directory is removed.
    fs::current_path(pattern);
    fs::create_directories("data/CDO");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before registration reads it.
    std::ofstream("data/CDO/Tree.cdo") << "{\"material\": 7}";
    std::ofstream("data/CDO/Cow.cdo") << "{\"eatingspeed\": 3, \"state\": \"WALKING\"}";
    {
        test_support::LogCapture log;
        register_block_cdos();
        register_entity_cdos();
    }
    fs::current_path(previous);
    fs::remove_all(pattern);
    // Shows that the edited files took effect. Without this, the checks below would pass even if
    // the files had never been loaded.
    ASSERT_EQ(static_cast<const Tree*>(block_cdo(type_of<Tree>()))->material, 7);
    ASSERT_EQ(static_cast<const Cow*>(entity_cdo(type_of<Cow>()))->eatingspeed, 3.0f);

    Tree tree;
    // Three different values tell the sources apart: 99 in the record, 7 in the class default
    // object, 64 compiled in. The text needs some key, as an entirely empty one would leave the
    // 99.
    tree.material = 99;
    ASSERT_TRUE(block_specialization_from_json(tree, "{\"unknown\": 1}"));
    EXPECT_EQ(tree.material, 64);
    Cow cow;
    ASSERT_TRUE(entity_specialization_from_json(cow, "{\"eatingtimer\": 2}"));
    EXPECT_EQ(cow.eatingspeed, 1.0f);
    EXPECT_EQ(cow.state, COW_STATE::IDLE);
    EXPECT_EQ(cow.eatingtimer, 2.0f);
}

// ---------------------------------------------------------------------------------------------
// Through a jsonb column

// Stores the text in a jsonb column and returns what PostgreSQL gives back as text.
class Jsonb {
public:
    // Without a database the connection stays null, which ok() reports and PQfinish accepts. The
    // table is created in the body because exec_ok writes error_, a member constructed after
    // connection_.
    Jsonb() : connection_(database_.ok() ? PQconnectdb(database_.url().c_str()) : nullptr) {
        if (connection_) exec_ok("CREATE TABLE scratch (id BIGSERIAL PRIMARY KEY, data JSONB)");
    }
    ~Jsonb() { PQfinish(connection_); }
    bool ok() const { return connection_ && PQstatus(connection_) == CONNECTION_OK && error_.empty(); }
    const std::string& error() const { return error_.empty() ? database_.error() : error_; }

    // Needs ok() to be true. The parameter type is left to the server, which takes it from the
    // JSONB column. A failed insert marks the test as failed and returns an empty string.
    std::string round_trip(const std::string& text) {
        const char* values[] = {text.c_str()};
        PGresult* result =
            PQexecParams(connection_, "INSERT INTO scratch (data) VALUES ($1) RETURNING data::text", 1, nullptr, values,
                         nullptr, nullptr, 0);
        std::string out;
        if (PQresultStatus(result) == PGRES_TUPLES_OK)
            out = PQgetvalue(result, 0, 0);
        else
            ADD_FAILURE() << PQresultErrorMessage(result) << " for " << text;
        // PQgetvalue points into the result, so the text has to be copied into out before this
        // call frees it.
        PQclear(result);
        return out;
    }

private:
    void exec_ok(const char* sql) {
        PGresult* result = PQexec(connection_, sql);
        if (PQresultStatus(result) != PGRES_COMMAND_OK) error_ = PQresultErrorMessage(result);
        PQclear(result);
    }
    // Declared before connection_ because the connection needs its url. On destruction the
    // connection is closed first, in the destructor body, and only then does the database go.
    test_support::TestDatabase database_;
    PGconn* connection_;
    std::string error_;
};

// Compares texts instead of members, so the kinds need no equality operator and a NaN, which never
// equals itself, still matches as null against null.
template <class K, class Write, class Read>
void expect_round_trip(Jsonb& jsonb, const K& original, Write write, Read read) {
    std::string text = write(original);
    std::string stored = jsonb.round_trip(text);
    // jsonb keeps neither the line breaks nor the key order of its input, so equal texts would
    // mean that the reader had not been given the server's form.
    EXPECT_NE(stored, text);  // PostgreSQL's own form
    K back;
    ASSERT_TRUE(read(back, stored)) << stored;
    EXPECT_EQ(write(back), text) << stored;
}

TEST(DataJsonColumn, TextsReadBackEqualFromJsonb) {
    Jsonb jsonb;
    ASSERT_TRUE(jsonb.ok()) << jsonb.error();
    auto write_block = [](const Block& b) { return block_specialization_to_json(b); };
    auto read_block = [](Block& b, const std::string& t) { return block_specialization_from_json(b, t); };
    auto write_entity = [](const Entity& e) { return entity_specialization_to_json(e); };
    auto read_entity = [](Entity& e, const std::string& t) { return entity_specialization_from_json(e, t); };
    auto write_task = [](const Task& t) { return task_specialization_to_json(t); };
    auto read_task = [](Task& t, const std::string& s) { return task_specialization_from_json(t, s); };

    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 0.375f;
    bush.material = -12;
    expect_round_trip(jsonb, bush, write_block, read_block);
    Wheat wheat;
    wheat.wheatstate = WHEAT_STATE::GROWING;
    wheat.growthprogress = 0.5f;
    expect_round_trip(jsonb, wheat, write_block, read_block);

    Pig pig;
    pig.target_p = {-100.25f, 3e6f};
    pig.state = PIG_STATE::WALKING;
    pig.eatingtimer = std::numeric_limits<f32>::quiet_NaN();
    expect_round_trip(jsonb, pig, write_entity, read_entity);
    Brimlet unit;
    unit.target_p = {12.5f, 0.25f};
    unit.speed = 40;
    unit.craft_speed = -3;
    unit.equipped_tool_id = GENERATED_ID_BIT | 1;
    unit.selected = true;
    expect_round_trip(jsonb, unit, write_entity, read_entity);

    HuntTask hunt;
    // Above the range of a signed 64-bit integer. jsonb stores numbers as exact decimals, so the
    // digits survive the column.
    hunt.target = std::numeric_limits<u64>::max() - 1;
    expect_round_trip(jsonb, hunt, write_task, read_task);
    CraftTask craft;
    craft.workshopid = GENERATED_ID_BIT | 99;
    craft.craftorderid = 5;
    craft.item_type = type_of<Pickaxe>();
    expect_round_trip(jsonb, craft, write_task, read_task);
    ExchangeDepositTask deposit;
    deposit.haul_state = HAUL_STATE::GRABBING;
    deposit.itemid = 4;
    deposit.exchangeid = 8;
    deposit.item_type_name = "Log\x01\"\\\t\xe2\x82\xac";
    // The magnitude of this value does not fit in an s64, so a reader that parsed the digits first
    // and negated them afterwards would overflow.
    deposit.amount = std::numeric_limits<s64>::min();
    expect_round_trip(jsonb, deposit, write_task, read_task);

    Door door;
    door.needed_materials[0] = {type_of<Log>(), 16};
    // Slot 4 comes back as slot 1: the writer skips the empty slots between and the reader fills
    // from the front. Only the order of the wanted materials is kept.
    door.needed_materials[4] = {type_of<IronOreItem>(), 2};
    std::string materials = block_needed_materials_to_json(door);
    NeededMaterialsRead read = block_needed_materials_from_json(jsonb.round_trip(materials));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.materials[0].material, type_of<Log>());
    EXPECT_EQ(read.materials[0].amount, 16);
    EXPECT_EQ(read.materials[1].material, type_of<IronOreItem>());
    EXPECT_EQ(read.materials[1].amount, 2);
}

}  // namespace

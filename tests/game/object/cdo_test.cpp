// Class default object files: the exact text the writer produces, the reading rules, what
// happens to missing, invalid and unwritable files, and the registries built at start-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "game/cdo.h"
#include "game/cdo_json.h"
#include "game/object_kinds.h"
#include "tests/support/log_capture.h"
#include "tests/support/tabbed_lines.h"

namespace fs = std::filesystem;

namespace {

// Opened in binary mode, so the exact-layout checks compare the bytes as stored. A path that
// cannot be opened gives an empty string instead of an error, so a missing file shows up as a
// failed text comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held, which lets the table-driven tests reuse one path for case after
// case. The parent directory has to exist already: a failed open writes nothing and reports
// nothing.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using test_support::lines;

// The complete text of a default BuildTask. The class references object_type and task_type have no
// keys here, an empty list still takes two lines, and the text ends at the closing brace with no
// newline after it.
const std::string kBuildTask = lines({
    {0, "{"},
    {1, "\"id\": 0,"},
    {1, "\"owner_id\": 0,"},
    {1, "\"parent_id\": 0,"},
    {1, "\"assigned_brimlet_id\": 0,"},
    {1, "\"state\": \"NONE\","},
    {1, "\"children\": ["},
    {1, "],"},
    {1, "\"location\": {"},
    {2, "\"x\": 0,"},
    {2, "\"y\": 0"},
    {1, "},"},
    {1, "\"blockid\": 0"},
    {0, "}"},
});

// Builds one entry of the capabilities list. The rate comes in as text because 2.0f is written as
// 2, without a decimal part. The c_str() pointers refer to temporary strings that live until the
// whole call to lines has ended, so they must not be stored in a variable first.
std::string capability(int tabs, const char* action, const char* rate, const char* power, bool last) {
    return lines({{tabs, "{"},
                  {tabs + 1, (std::string("\"action\": \"") + action + "\",").c_str()},
                  {tabs + 1, (std::string("\"work_rate_multiplier\": ") + rate + ",").c_str()},
                  {tabs + 1, (std::string("\"power\": ") + power).c_str()},
                  {tabs, last ? "}" : "},"}});
}

// The list has a fixed size and is written in full: capability_count is 1, yet three unused
// entries follow with their defaults NONE, 1 and 0. lines puts no newline after its last line, so
// the pieces are joined with one by hand.
const std::string kAxe = lines({{0, "{"}, {1, "\"tool\": {"}, {2, "\"capability_count\": 1,"}, {2, "\"capabilities\": ["}}) +
                         "\n" + capability(3, "WOODCUTTING", "2", "1", false) + "\n" +
                         capability(3, "NONE", "1", "0", false) + "\n" + capability(3, "NONE", "1", "0", false) +
                         "\n" + capability(3, "NONE", "1", "0", true) + "\n" + lines({{2, "]"}, {1, "}"}, {0, "}"}});

// The text of a block record whose members other than health and state hold their defaults. tail
// carries the members that a kind adds after build_progress, and it must start with the comma that
// ends that line: Tree passes a comma, a new line and its material of 64, while Bed passes
// nothing.
std::string block_file(int health, const char* state, const std::string& tail) {
    std::string out = lines({{0, "{"},
                             {1, "\"id\": 0,"},
                             {1, "\"owner_id\": 0,"},
                             {1, "\"pos\": {"},
                             {2, "\"x\": 0,"},
                             {2, "\"y\": 0"},
                             {1, "},"}});
    out += "\n\t\"health\": " + std::to_string(health) + ",\n\t\"state\": \"" + state + "\",\n\t\"needed_materials\": [";
    // Eight entries fill the list, and i < 7 gives a comma to the first seven and none to the
    // last. A material that refers to no class is written as null.
    for (int i = 0; i < 8; ++i)
        out += std::string("\n\t\t{\n\t\t\t\"material\": null,\n\t\t\t\"amount\": 0\n\t\t}") + (i < 7 ? "," : "");
    out += "\n\t],\n\t\"build_progress\": 0" + tail + "\n}";
    return out;
}

// Runs each test in a fresh working directory holding an empty data/CDO.
class CdoFiles : public ::testing::Test {
protected:
    // The loader uses paths relative to the working directory, such as data/CDO/Cow.cdo, so
    // changing that directory is what keeps the tests off the real data files. The old directory
    // must be read before the change, because TearDown returns to it.
    void SetUp() override {
        // mkdtemp overwrites the six X characters with the name it chose, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/brimlets-cdo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        previous_ = fs::current_path();
        fs::current_path(directory_);
        fs::create_directories("data/CDO");
    }
    // Goes back first, so that the process is not standing inside the directory while it is being
    // deleted. remove_all then also takes the .invalid copies and rewritten files that a test left
    // behind.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(directory_);
    }
    // Passes no initialising procedure, so the result comes from the record's own defaults and the
    // file alone. R cannot be deduced from the arguments and has to be named at the call.
    template <class R>
    R load() {
        R record;
        load_cdo<R>(nullptr, record);
        return record;
    }
    std::string directory_;
    fs::path previous_;
};

TEST_F(CdoFiles, WrittenFilesHaveTheExactLayout) {
    test_support::LogCapture log;
    // No file exists yet, so this load both returns the defaults and writes them out. The save_cdo
    // calls below write without loading, which is why the single warning expected at the end is
    // about BuildTask.
    BuildTask build = load<BuildTask>();
    EXPECT_EQ(build.task_type, type_of<BuildTask>());
    EXPECT_EQ(read_text("data/CDO/BuildTask.cdo"), kBuildTask);
    ASSERT_TRUE(save_cdo(Axe()));
    EXPECT_EQ(read_text("data/CDO/Axe.cdo"), kAxe);
    ASSERT_TRUE(save_cdo(Tree()));
    // BLOCK_STATE::NONE is a bit of its own, so a state with no bits set matches no member name
    // and is written as "0" in quotes.
    EXPECT_EQ(read_text("data/CDO/Tree.cdo"), block_file(100, "0", ",\n\t\"material\": 64"));
    ASSERT_TRUE(save_cdo(Bed()));
    EXPECT_EQ(read_text("data/CDO/Bed.cdo"), block_file(0, "0", ""));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Missing CDO data/CDO/BuildTask.cdo, writing initializer defaults."});
    // The mask keeps the topic part of the bits, so whatever else the logger stores there cannot
    // disturb the comparison.
    EXPECT_EQ(log.lines()[0].bits & TOPIC_MASK, TOPIC_CONTENT);
    EXPECT_TRUE(log.errors().empty());
    EXPECT_FALSE(fs::exists("data/CDO/BuildTask.cdo.tmp"));
}

TEST_F(CdoFiles, ValuesAreWrittenByTheirKind) {
    ExchangeDepositTask deposit;
    // A hex escape in a C++ literal swallows every hex digit that follows it, so the letters after
    // \x01 and \x7f are g and h, which end it. A letter from a to f in those places would change
    // the byte.
    deposit.item_type_name = "a\"b\\c\nd\re\tf\x01g\x7fh\xc3\xa9";
    deposit.amount = -3;
    deposit.haul_state = HAUL_STATE::HAULING;
    // The second id is the largest 64-bit value. A writer that went through a double, which is
    // exact up to 2^53, would change its last digits.
    deposit.children = {task_id(7), task_id(UINT64_MAX)};
    deposit.state = TASK_STATE::RUNNING;
    std::string text = record_to_json(deposit);
    EXPECT_NE(text.find("\t\"item_type_name\": \"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\x7fh\xc3\xa9\",\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\t\"children\": [\n\t\t7,\n\t\t18446744073709551615\n\t],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"haul_state\": \"HAULING\""), std::string::npos);
    EXPECT_NE(text.find("\"amount\": -3\n}"), std::string::npos);

    Bed bed;
    // The names come out in the writer's order and not in that of this expression: BUILDING is
    // given first here, but the text reads "NONE | BUILDING".
    bed.state = BLOCK_STATE::BUILDING | BLOCK_STATE::NONE;
    bed.needed_materials[0] = {type_of<Log>(), 16};
    // Empty is a class with a name, so it is written as "Empty"; that keeps it apart from a
    // reference to no class, which is written as null.
    bed.needed_materials[1] = {type_of<Empty>(), 0};
    bed.build_progress = 1.0f / 3.0f;
    text = record_to_json(bed);
    EXPECT_NE(text.find("\"state\": \"NONE | BUILDING\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"material\": \"Log\",\n\t\t\t\"amount\": 16"), std::string::npos);
    EXPECT_NE(text.find("\"material\": \"Empty\""), std::string::npos);
    // Matching up to the closing brace proves that the number stops after six digits and that no
    // member follows it.
    EXPECT_NE(text.find("\"build_progress\": 0.333333\n}"), std::string::npos);

    ItemStack stack;
    EXPECT_NE(record_to_json(stack).find("\"state\": \"NONE\""), std::string::npos);
    // The enum has a single member for this combination, yet the text lists the two separate
    // flags.
    stack.state = ITEM_STATE::DESTROYED_AND_RESERVED;
    EXPECT_NE(record_to_json(stack).find("\"state\": \"DESTROYED | RESERVED\""), std::string::npos);
    bed.state = BLOCK_STATE(8);  // no member names the bit: the raw value keeps it
    EXPECT_NE(record_to_json(bed).find("\"state\": 8,"), std::string::npos);

    Brimlet unit;
    // JSON has no number for NaN, so it is written as null. The reader turns a null float back
    // into NaN, which the "null float" case below checks.
    unit.speed = std::nanf("");
    // Both numbers are exact as floats, so the text shows the format without rounding: 1e9 is
    // written out as 1000000000, with no exponent.
    unit.target_p = vec2{-0.25f, 1e9f};
    text = record_to_json(unit);
    EXPECT_NE(text.find("\"speed\": null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"x\": -0.25,\n\t\t\"y\": 1000000000\n"), std::string::npos) << text;

    // An empty record is an object without members; a linked order writes its neighbour, and
    // a link back to a record already being written ends as null.
    EXPECT_EQ(record_to_json(Empty()), "{\n}");
    // Two orders that point at each other. Writing older reaches newer through next, and newer's
    // previous leads back to older, which is still being written, so that link becomes null and
    // the recursion ends.
    AskOrder older, newer;
    older.id = 1;
    newer.id = 2;
    older.next = &newer;
    newer.previous = &older;
    text = record_to_json(older);
    EXPECT_NE(text.find("\t\"next\": {\n\t\t\"owner_id\": 0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\t\"previous\": null,"), std::string::npos) << text;
}

TEST_F(CdoFiles, AWrittenFileLoadsBackWithoutAWordAndEditedValuesSurvive) {
    {
        // The braces end this capture before the next one starts, so the two warnings about
        // missing files stay out of the check for an empty log further down.
        test_support::LogCapture log;
        load<Cow>();
        load<Axe>();
        EXPECT_EQ(log.warnings().size(), 2u);
    }
    std::string axe_text = read_text("data/CDO/Axe.cdo");
    // Names two members that a file can set and one that it cannot. The state carries its enum's
    // name as a prefix, a form that the writer does not produce but the reader accepts.
    write_text("data/CDO/Cow.cdo", "{\"eatingtimer\": 2.5, \"state\": \"COW_STATE.EATING\", \"wander_think_timer\": 9}");
    test_support::LogCapture log;
    Axe axe = load<Axe>();
    Cow cow = load<Cow>();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(axe.tool.capabilities[0].work_rate_multiplier, 2.0f);
    EXPECT_EQ(cow.eatingtimer, 2.5f);
    EXPECT_EQ(cow.state, COW_STATE::EATING);
    EXPECT_EQ(cow.eatingspeed, 1.0f);            // absent: the default
    EXPECT_EQ(cow.wander_think_timer, -1.0f);    // JsonIgnore: a file cannot set it
    EXPECT_EQ(cow.entity_type, type_of<Cow>());  // nor the classes
    // A successful load leaves the file alone: neither the default text nor the hand-edited one is
    // written again, so an editor's spacing and choice of keys survive.
    EXPECT_EQ(read_text("data/CDO/Axe.cdo"), axe_text);
    EXPECT_EQ(read_text("data/CDO/Cow.cdo"),
              "{\"eatingtimer\": 2.5, \"state\": \"COW_STATE.EATING\", \"wander_think_timer\": 9}");
}

// A file that the reading rules accept, and what it gives.
struct ReadableCase {
    const char* name;
    std::string path;
    std::string text;
    // Performs the load itself and then inspects the record, so it must run after the file is
    // written and while the case's LogCapture is alive.
    std::function<void()> check;
    bool logs_error;  // a null that kept a default
};

TEST_F(CdoFiles, ReadableFilesOverlayTheDefaults) {
    std::vector<ReadableCase> cases;
    // These two helpers add a case for one record type. The stored lambda runs later, in the loop
    // at the end, when the helper's parameters are gone; hence [=, this], which copies check
    // instead of referring to it.
    auto brimlet = [&](const char* name, const char* text, std::function<void(const Brimlet&)> check,
                       bool logs_error = false) {
        cases.push_back({name, "data/CDO/Brimlet.cdo", text, [=, this] { check(load<Brimlet>()); }, logs_error});
    };
    auto bed = [&](const char* name, const char* text, std::function<void(const Bed&)> check, bool logs_error = false) {
        cases.push_back({name, "data/CDO/Bed.cdo", text, [=, this] { check(load<Bed>()); }, logs_error});
    };
    brimlet("empty object", "{}", [](const Brimlet& b) {
        EXPECT_EQ(b.speed, 32.0f);
        EXPECT_EQ(b.build_speed, 1);
    });
    // Blanks, tabs and line ends are accepted before and after the object, unlike the trailing
    // text in the invalid cases.
    brimlet("one key", " {\"speed\": 40}\r\n\t ", [](const Brimlet& b) {
        EXPECT_EQ(b.speed, 40.0f);
        EXPECT_EQ(b.cut_speed, 1);
        EXPECT_EQ(b.state, BRIMLET_STATE::IDLE);
    });
    brimlet("unknown key", "{\"colour\": 5, \"selected\": true}", [](const Brimlet& b) { EXPECT_TRUE(b.selected); });
    // Null is a proper value for a float and logs nothing. For an integer it has no meaning, so
    // the "null keeps the default" case expects an error line.
    brimlet("null float", "{\"speed\": null}", [](const Brimlet& b) { EXPECT_TRUE(std::isnan(b.speed)); });
    brimlet("integral float", "{\"speed\": 7}", [](const Brimlet& b) { EXPECT_EQ(b.speed, 7.0f); });
    // Inherited members may be grouped under the name of their base or stand directly in the
    // object. Here health comes through entity, owner_id is given flat, and the empty object
    // inside entity stands for the base one level further up.
    brimlet("base by its name", "{\"entity\": {\"health\": 12, \"object\": {}}, \"owner_id\": 3}", [](const Brimlet& b) {
        EXPECT_EQ(b.health, 12);
        EXPECT_EQ(b.owner_id, 3u);
    });
    // HUNTING is a valid name, so the file is accepted, but state is a JsonIgnore member and stays
    // IDLE. A value that could not be read would make the whole file invalid, even in such a
    // member.
    brimlet("state is ignored but checked", "{\"state\": \"HUNTING\", \"lifecycle_state\": \"NONE\"}",
            [](const Brimlet& b) {
                EXPECT_EQ(b.state, BRIMLET_STATE::IDLE);
                EXPECT_EQ(b.lifecycle_state, ENTITY_STATE::NONE);
            });
    bed("flags with spaces", "{\"state\": \"NONE | BUILDING\"}",
        [](const Bed& b) { EXPECT_EQ(b.state, BLOCK_STATE::NONE | BLOCK_STATE::BUILDING); });
    bed("flags reversed", "{\"state\": \"BUILDING|NONE\"}",
        [](const Bed& b) { EXPECT_EQ(b.state, BLOCK_STATE::NONE | BLOCK_STATE::BUILDING); });
    bed("flags zero", "{\"state\": \"0\"}", [](const Bed& b) { EXPECT_EQ(u8(b.state), 0); });
    // The part before the dot may be the enum's name or nothing at all. The doubled backslash puts
    // a JSON newline escape inside the string, so this also shows that blanks around a flag name
    // are dropped.
    bed("flag prefixes", "{\"state\": \" BLOCK_STATE.BUILDING | .DESTROYED\\n\"}",
        [](const Bed& b) { EXPECT_EQ(b.state, BLOCK_STATE::BUILDING | BLOCK_STATE::DESTROYED); });
    // A number is taken as the raw value of the enum, which matches how the writer puts out bits
    // that no member names.
    bed("enum as number", "{\"state\": 6}", [](const Bed& b) { EXPECT_EQ(u8(b.state), 6); });
    bed("JsonIgnore value", "{\"dirty\": true, \"db_saved\": true}", [](const Bed& b) {
        EXPECT_FALSE(b.dirty);
        EXPECT_FALSE(b.db_saved);
    });
    // A fixed array must be given with all eight entries, so the unused places hold empty objects
    // that keep their defaults. The -2 shows that an amount is checked for its integer type and
    // not for its sign.
    bed("class names",
        "{\"needed_materials\": [{\"material\": \"Log\", \"amount\": 3}, {\"material\": \"Empty\"}, "
        "{\"material\": null}, {}, {}, {}, {}, {\"amount\": -2}]}",
        [](const Bed& b) {
            EXPECT_EQ(b.needed_materials[0].material, type_of<Log>());
            EXPECT_EQ(b.needed_materials[0].amount, 3);
            EXPECT_EQ(b.needed_materials[1].material, type_of<Empty>());
            EXPECT_FALSE(b.needed_materials[2].material);
            EXPECT_EQ(b.needed_materials[7].amount, -2);
        });
    // A null does not stop the reading: health keeps its default of 0, and the id after it is
    // still taken over.
    bed("null keeps the default", "{\"health\": null, \"id\": 4}",
        [](const Bed& b) {
            EXPECT_EQ(b.health, 0);
            EXPECT_EQ(b.id, 4u);
        },
        true);
    bed("largest ids", "{\"id\": 18446744073709551615, \"owner_id\": 0, \"health\": -2147483648}", [](const Bed& b) {
        EXPECT_EQ(b.id, UINT64_MAX);
        EXPECT_EQ(b.health, INT32_MIN);
    });

    // The file is written first, then the capture is opened, then the case loads. With a new
    // capture in each pass, the counts of warnings and errors belong to one case.
    for (const ReadableCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(c.path, c.text);
        test_support::LogCapture log;
        c.check();
        EXPECT_TRUE(log.warnings().empty());
        EXPECT_EQ(log.errors().size(), c.logs_error ? 1u : 0u);
        EXPECT_EQ(read_text(c.path), c.text);  // a readable file is never rewritten
        EXPECT_FALSE(fs::exists(c.path + ".invalid"));
    }
}

// Tree's default health of 100 separates a kept default from a plain zero, which Bed's default of
// 0 in the table above cannot do.
TEST_F(CdoFiles, TheTreeHealthNullLineNamesTheKey) {
    write_text("data/CDO/Tree.cdo", "{\"health\": null}");
    test_support::LogCapture log;
    Tree tree = load<Tree>();
    EXPECT_EQ(tree.health, 100);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("\"health\""), std::string::npos) << log.errors()[0];
    EXPECT_EQ(read_text("data/CDO/Tree.cdo"), "{\"health\": null}");
}

// Runs one bad file through the loader and checks the whole outcome: the record holds the
// defaults, the bad text lies beside the file under .invalid, and the file itself holds the
// default text. ASSERT_EQ returns from the function it stands in, so this must return void.
template <class R>
void expect_invalid(const char* file, const std::string& text) {
    std::string path = std::string("data/CDO/") + file + ".cdo";
    fs::remove(path + ".invalid");  // an earlier case's copy: a new one would go beside it
    write_text(path, text);
    test_support::LogCapture log;
    R record;
    record.object_type = Type{};  // overwritten: the result is always the full defaults
    load_cdo<R>(nullptr, record);
    // The written text leaves out the class references, so comparing the two records as JSON would
    // miss object_type; it is therefore compared on its own.
    EXPECT_EQ(record.object_type, R().object_type);
    EXPECT_EQ(record_to_json(record), record_to_json(R()));
    std::vector<std::string> warnings = log.warnings();
    // Has to stop the check here when the count differs, because the next lines index the first
    // two warnings.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Invalid CDO " + path + ", regenerating from initializer defaults.");
    EXPECT_EQ(warnings[1], "Kept the invalid CDO as " + path + ".invalid.");
    EXPECT_GE(log.errors().size(), 1u);  // the reason, logged before the warning
    EXPECT_TRUE(log.lines()[0].flags & LOG_ERROR);
    EXPECT_EQ(read_text(path), record_to_json(R()));
    EXPECT_EQ(read_text(path + ".invalid"), text);
}

TEST_F(CdoFiles, UnreadableFilesAreKeptAsideAndReplacedByTheDefaults) {
    // The cases mark the borders of the reading rules: 2147483648 is one above the largest 32-bit
    // integer, 256 one above what the state's byte holds, 1.0 is no integer although its value is
    // whole, and a fixed array with too few entries is refused instead of being filled up.
    struct Case {
        const char* name;
        // Each case needs its own record type as a template argument, so the call is wrapped in a
        // lambda. Without captures it converts to this plain function pointer.
        void (*run)();
    } cases[] = {
        {"empty file", [] { expect_invalid<Cow>("Cow", ""); }},
        {"only blanks", [] { expect_invalid<Cow>("Cow", " \n\t"); }},
        {"syntax error", [] { expect_invalid<Cow>("Cow", "{\"state\": \"IDLE\""); }},
        {"text after the object", [] { expect_invalid<Cow>("Cow", "{} {}"); }},
        {"text after the object (word)", [] { expect_invalid<Cow>("Cow", "{}x"); }},
        {"not an object", [] { expect_invalid<Cow>("Cow", "[1, 2]"); }},
        {"string for a float", [] { expect_invalid<Brimlet>("Brimlet", "{\"speed\": \"40\"}"); }},
        {"fraction for an integer", [] { expect_invalid<Brimlet>("Brimlet", "{\"build_speed\": 1.5}"); }},
        {"1.0 for an integer", [] { expect_invalid<Brimlet>("Brimlet", "{\"build_speed\": 1.0}"); }},
        {"number for a bool", [] { expect_invalid<Brimlet>("Brimlet", "{\"selected\": 1}"); }},
        {"integer out of range", [] { expect_invalid<Bed>("Bed", "{\"health\": 2147483648}"); }},
        {"negative id", [] { expect_invalid<Bed>("Bed", "{\"id\": -1}"); }},
        {"unknown enum name", [] { expect_invalid<Bed>("Bed", "{\"state\": \"BUILD\"}"); }},
        {"enum name in lower case", [] { expect_invalid<Cow>("Cow", "{\"state\": \"idle\"}"); }},
        {"empty flag part", [] { expect_invalid<Bed>("Bed", "{\"state\": \"NONE|\"}"); }},
        {"enum number out of its storage", [] { expect_invalid<Bed>("Bed", "{\"state\": 256}"); }},
        {"unknown class", [] { expect_invalid<Bed>("Bed", "{\"needed_materials\": [{\"material\": \"Plank\"}, {}, {}, {}, {}, {}, {}, {}]}"); }},
        {"seven materials", [] { expect_invalid<Tree>("Tree", "{\"needed_materials\": [{}, {}, {}, {}, {}, {}, {}]}"); }},
        {"three capabilities", [] { expect_invalid<Axe>("Axe", "{\"tool\": {\"capabilities\": [{}, {}, {}]}}"); }},
        {"object for a list", [] { expect_invalid<BuildTask>("BuildTask", "{\"children\": {}}"); }},
        {"number for a record", [] { expect_invalid<BuildTask>("BuildTask", "{\"location\": 4}"); }},
        {"bad value in a JsonIgnore member", [] { expect_invalid<Bed>("Bed", "{\"dirty\": \"yes\"}"); }},
        {"base given as a number", [] { expect_invalid<Bed>("Bed", "{\"block\": 1}"); }},
        {"target for a pointer", [] { expect_invalid<AskOrder>("AskOrder", "{\"previous\": {}}"); }},
        {"invalid UTF-8", [] { expect_invalid<ExchangeWithdrawTask>("ExchangeWithdrawTask", "{\"item_type_name\": \"\xff\"}"); }},
    };
    // The checks sit inside expect_invalid, so the trace is what tells which case failed. A failed
    // ASSERT there leaves that one call, and the loop goes on with the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

TEST_F(CdoFiles, WriteFailuresAreReportedAndTheDefaultsStillHold) {
    fs::remove_all("data");  // without data, data/CDO is not created and nothing can be written
    test_support::LogCapture log;
    Pig pig = load<Pig>();
    EXPECT_EQ(pig.state, PIG_STATE::IDLE);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Missing CDO data/CDO/Pig.cdo, writing initializer defaults."});
    // The failed write gives exactly one error, and its text must carry both the path and the
    // errno. The load still returns a usable record.
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("data/CDO/Pig.cdo"), std::string::npos) << log.errors()[0];
    EXPECT_NE(log.errors()[0].find("errno"), std::string::npos) << log.errors()[0];
    EXPECT_FALSE(save_cdo(Pig()));
    EXPECT_FALSE(fs::exists("data"));
}

TEST_F(CdoFiles, ADirectoryInTheFilesPlaceIsMovedAsideUnreadAndReplaced) {
    // The directory has a child, so the check for .invalid/inside below proves that it was moved
    // with its contents and not replaced by an empty one.
    fs::create_directories("data/CDO/Wall.cdo/inside");
    test_support::LogCapture log;
    Wall wall = load<Wall>();
    EXPECT_EQ(wall.block_type, type_of<Wall>());
    EXPECT_TRUE(fs::is_directory("data/CDO/Wall.cdo.invalid/inside"));
    EXPECT_EQ(read_text("data/CDO/Wall.cdo"), record_to_json(Wall()));
    EXPECT_FALSE(fs::exists("data/CDO/Wall.cdo.tmp"));
    // One error and no more: the loader recognises that this is no regular file, and no parse
    // error follows.
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Could not read data/CDO/Wall.cdo: not a regular file"});
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{"Invalid CDO data/CDO/Wall.cdo, regenerating from initializer defaults.",
                                        "Kept the invalid CDO as data/CDO/Wall.cdo.invalid."}));
}

TEST_F(CdoFiles, TheInitialisingProcedureAdjustsTheDefaultsBeforeTheFile) {
    // The file names speed alone, so the three adjusted members end in three ways: speed goes from
    // 32 to 10 to 50, cut_speed goes to 5 and back to 1, and taskid stays at 3.
    write_text("data/CDO/Brimlet.cdo", "{\"speed\": 50}");
    Brimlet unit;
    load_cdo<Brimlet>(
        [](Brimlet& b) {
            b.speed = 10.0f;
            b.cut_speed = 5;
            b.taskid = 3;
        },
        unit);
    EXPECT_EQ(unit.speed, 50.0f);   // the file wins
    EXPECT_EQ(unit.cut_speed, 1);   // absent in the file: the record default, not the adjusted value
    EXPECT_EQ(unit.taskid, 3u);     // JsonIgnore: the adjusted value stays
}

TEST(CdoMembers, NotesAreTestedByName) {
    const ClassInfo& info = class_info_of<Brimlet>;
    const MemberInfo* state = nullptr;
    const MemberInfo* speed = nullptr;
    // Finds the two members by name instead of by position, so reordering Brimlet's members does
    // not break the test. A name that is missing leaves its pointer null, and the ASSERT stops the
    // test before the checks use it.
    for (size_t i = 0; i < info.member_count; ++i) {
        if (info.members[i].name == "state") state = &info.members[i];
        if (info.members[i].name == "speed") speed = &info.members[i];
    }
    ASSERT_TRUE(state && speed);
    EXPECT_TRUE(cdo_json_ignore(state));
    EXPECT_FALSE(cdo_json_ignore(speed));
    // A null member counts as ignored but carries no note, so the two functions give opposite
    // answers for it. Note names are compared with regard to case.
    EXPECT_TRUE(cdo_json_ignore(nullptr));
    EXPECT_TRUE(cdo_member_has_note(speed, "Editor"));
    EXPECT_FALSE(cdo_member_has_note(speed, "editor"));
    EXPECT_FALSE(cdo_member_has_note(nullptr, "Editor"));
}

// The registries are process-wide and built once, so they are exercised by this one test.
TEST_F(CdoFiles, StartUpRegistriesWriteTheirFilesInOrderOnce) {
    test_support::LogCapture log;
    // The other tests call load_cdo and save_cdo directly, so the registries are still unbuilt at
    // this point and their files land in this test's temporary directory.
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();

    // The names follow the calls above: 9 blocks, 9 items, 3 entities, 2 orders and 14 tasks, 37
    // in all. A new kind needs its name at the right place here and a higher count below.
    const char* order[] = {"Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre",
                           "Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat",
                           "Cow", "Brimlet", "Pig", "AskOrder", "BidOrder", "BuildTask", "BuildsiteHaulTask",
                           "CraftHaulTask", "CraftTask", "ExchangeDepositTask", "ExchangeWithdrawTask", "GatherTask",
                           "HuntTask", "ReapTask", "SowTask", "StockpileHaulTask", "WalkTask", "WoodCutTask",
                           "MineOreTask"};
    std::vector<std::string> expected_warnings, expected_files;
    for (const char* name : order) {
        expected_warnings.push_back(std::string("Missing CDO data/CDO/") + name + ".cdo, writing initializer defaults.");
        expected_files.push_back(std::string(name) + ".cdo");
    }
    EXPECT_EQ(log.warnings(), expected_warnings);
    // With 37 warnings already matched, this shows that nothing else was logged, neither an error
    // nor a message of another level.
    EXPECT_EQ(log.lines().size(), 37u);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator("data/CDO")) files.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so both lists are sorted. The order of creation is
    // already proved by the warnings.
    std::sort(files.begin(), files.end());
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files, expected_files);

    // A second registration reads and logs nothing; lookups give the same records.
    log.clear();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();
    const Entity* brimlet = entity_cdo(type_of<Brimlet>());
    ASSERT_NE(brimlet, nullptr);
    // Comparing pointers shows that a lookup hands out the registry's own record and does not load
    // or copy one per call.
    EXPECT_EQ(brimlet, entity_cdo(type_of<Brimlet>()));
    EXPECT_EQ(static_cast<const Brimlet*>(brimlet)->speed, 32.0f);
    EXPECT_EQ(brimlet->entity_type, type_of<Brimlet>());
    EXPECT_TRUE(log.lines().empty());

    // Empty, no class, a kind of another family and the family's own base are all absent from the
    // entity registry. Such a lookup gives null and logs nothing.
    EXPECT_EQ(entity_cdo(type_of<Empty>()), nullptr);
    EXPECT_EQ(entity_cdo(Type{}), nullptr);
    EXPECT_EQ(entity_cdo(type_of<Tree>()), nullptr);
    EXPECT_EQ(entity_cdo(type_of<Entity>()), nullptr);
    const Item* axe = item_cdo(type_of<Axe>());
    ASSERT_NE(axe, nullptr);
    EXPECT_EQ(axe->tool.capabilities[0].action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(static_cast<const Tree*>(block_cdo(type_of<Tree>()))->material, 64);
    EXPECT_EQ(order_cdo(type_of<BidOrder>())->order_type, type_of<BidOrder>());
    EXPECT_EQ(task_cdo(type_of<MineOreTask>())->tool.action, TOOL_ACTION::MINING);
    EXPECT_EQ(task_cdo(type_of<Log>()), nullptr);
    EXPECT_TRUE(log.lines().empty());
    // The base records belong to a registry of their own, which none of the five registrations has
    // touched so far.
    EXPECT_FALSE(fs::exists("data/CDO/Block.cdo"));

    // The base records' registry is built by its first lookup, in its own order.
    const Object* block = object_cdo(type_of<Block>());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->object_type, type_of<Block>());
    // A base record names its family in object_type but refers to no kind.
    EXPECT_FALSE(static_cast<const Block*>(block)->block_type);
    const char* bases[] = {"Block", "CraftOrder", "Entity", "Item", "ItemStack",
                           "Order", "Player", "Stockpile", "Task", "Transaction"};
    std::vector<std::string> base_warnings;
    for (const char* name : bases)
        base_warnings.push_back(std::string("Missing CDO data/CDO/") + name + ".cdo, writing initializer defaults.");
    // The log was cleared before the second registration, which added nothing, so these ten
    // warnings come from the first object_cdo lookup alone.
    EXPECT_EQ(log.warnings(), base_warnings);
    EXPECT_EQ(object_cdo(type_of<Bed>()), nullptr);
    EXPECT_EQ(static_cast<const Item*>(object_cdo(type_of<Item>()))->tool.capabilities[2].work_rate_multiplier, 1.0f);
    EXPECT_EQ(read_text("data/CDO/Player.cdo"),
              lines({{0, "{"},
                     {1, "\"id\": 0,"},
                     {1, "\"username\": \"\","},
                     {1, "\"colour\": {"},
                     {2, "\"x\": 0,"},
                     {2, "\"y\": 0,"},
                     {2, "\"z\": 0"},
                     {1, "},"},
                     {1, "\"selected_brimlets\": ["},
                     {1, "],"},
                     {1, "\"logged_in\": false"},
                     {0, "}"}}));
    EXPECT_EQ(read_text("data/CDO/Stockpile.cdo"),
              lines({{0, "{"},
                     {1, "\"id\": 0,"},
                     {1, "\"owner_id\": 0,"},
                     {1, "\"start\": {"},
                     {2, "\"x\": 0,"},
                     {2, "\"y\": 0"},
                     {1, "},"},
                     {1, "\"end\": {"},
                     {2, "\"x\": 0,"},
                     {2, "\"y\": 0"},
                     {1, "},"},
                     {1, "\"current\": 0,"},
                     {1, "\"capacity\": 0,"},
                     {1, "\"item_slots\": {"},
                     {2, "\"slots\": ["},
                     {2, "]"},
                     {1, "}"},
                     {0, "}"}}));
}

}  // namespace

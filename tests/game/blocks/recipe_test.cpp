// The recipe file: the default file written on the first start, a file edited by hand read back,
// files that cannot be used, definitions rejected one by one with their reasons, and lookups by
// primary output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_bed.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "game/item/raw_meat.h"
#include "tests/game/blocks/block_world.h"

namespace {

using block_tests::LogCapture;

// The default file, byte for byte.
const char* const DEFAULT_FILE =
    "{\n"
    "\t\"recipes\": [\n"
    "\t\t{\n"
    "\t\t\t\"primary_output\": \"ItemBed\",\n"
    "\t\t\t\"workshop_type\": \"WOODWORK\",\n"
    "\t\t\t\"inputs\": [\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\t\"item\": \"Log\",\n"
    "\t\t\t\t\t\"amount\": 16\n"
    "\t\t\t\t}\n"
    "\t\t\t],\n"
    "\t\t\t\"outputs\": [\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\t\"item\": \"ItemBed\",\n"
    "\t\t\t\t\t\"amount\": 1\n"
    "\t\t\t\t}\n"
    "\t\t\t]\n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"primary_output\": \"Axe\",\n"
    "\t\t\t\"workshop_type\": \"WOODWORK\",\n"
    "\t\t\t\"inputs\": [\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\t\"item\": \"Log\",\n"
    "\t\t\t\t\t\"amount\": 2\n"
    "\t\t\t\t}\n"
    "\t\t\t],\n"
    "\t\t\t\"outputs\": [\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\t\"item\": \"Axe\",\n"
    "\t\t\t\t\t\"amount\": 1\n"
    "\t\t\t\t}\n"
    "\t\t\t]\n"
    "\t\t}\n"
    "\t]\n"
    "}";

// Read in binary, so line ends and other bytes compare as they are on disk. A file that cannot be
// opened gives an empty string.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const char* path, const std::string& text) {
    std::filesystem::create_directories("data");
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before init_recipes reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Needs no chunks or groups, so it does without BlockWorld. The state the tests share is the data
// folder and the global recipe_list, and both are emptied before and after each test.
class Recipes : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the removal: "data" is a relative path, and from another working
        // directory remove_all would delete whatever folder of that name lies there.
        block_tests::enter_test_directory();
        std::filesystem::remove_all("data");
        recipe_list.clear();
    }
    void TearDown() override {
        std::filesystem::remove_all("data");
        recipe_list.clear();
    }

    static void expect_defaults_loaded() {
        // Stops the helper before it indexes into a list that is too short. The order counts as
        // well: the bed comes first, then the axe.
        ASSERT_EQ(recipe_list.size(), 2u);
        const Recipe& bed = recipe_list[0];
        EXPECT_EQ(bed.primary_output, type_of<ItemBed>());
        EXPECT_EQ(bed.workshop_type, WORKSHOP_TYPE::WOODWORK);
        ASSERT_EQ(bed.input_count, 1);
        EXPECT_EQ(bed.inputs[0].item_type, type_of<Log>());
        EXPECT_EQ(bed.inputs[0].amount, 16);
        ASSERT_EQ(bed.output_count, 1);
        EXPECT_EQ(bed.outputs[0].item_type, type_of<ItemBed>());
        EXPECT_EQ(bed.outputs[0].amount, 1);
        const Recipe& axe = recipe_list[1];
        EXPECT_EQ(axe.primary_output, type_of<Axe>());
        EXPECT_EQ(axe.inputs[0].amount, 2);
        EXPECT_EQ(axe.outputs[0].item_type, type_of<Axe>());
    }

    // A file of one object with the given definitions.
    static std::string file_of(const std::vector<std::string>& definitions) {
        std::string text = "{\"recipes\": [";
        // The comma goes before each definition but the first, so two of them give {"recipes":
        // [a,b]}.
        for (size_t i = 0; i < definitions.size(); ++i) text += (i ? "," : "") + definitions[i];
        return text + "]}";
    }
};

// Compares the file with the expected text byte for byte, so a change to the defaults or to the
// layout of the writer has to be made in DEFAULT_FILE too.
TEST_F(Recipes, TheFirstStartWritesTheDefaultFileAndLoadsIt) {
    LogCapture log;
    init_recipes();
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Missing recipe file data/recipes.json, writing defaults."});
    EXPECT_EQ(read_file("data/recipes.json"), DEFAULT_FILE);
    expect_defaults_loaded();
    EXPECT_TRUE(has_recipe(type_of<Axe>()));
    EXPECT_FALSE(has_recipe(type_of<Pickaxe>()));
    // An unknown output gives a null pointer, not an error, so callers of get_recipe have to check
    // for it.
    EXPECT_EQ(get_recipe(type_of<Pickaxe>()), nullptr);

    // A second start reads the file it wrote, quietly, into an emptied list.
    log.clear();
    // The list is not cleared here on purpose: if init_recipes only appended, the size would be 4
    // and not 2.
    init_recipes();
    EXPECT_TRUE(log.warnings().empty());
    expect_defaults_loaded();
}

TEST_F(Recipes, AnEditedFileIsReadBackAsWritten) {
    // Three definitions that are all valid: one with two inputs and two outputs, one without a
    // primary output and with an unknown key, and one that repeats the primary output of the
    // first.
    write_file("data/recipes.json", file_of({
        R"({"primary_output": "Pickaxe", "workshop_type": "WOODWORK",
            "inputs": [{"item": "IronOreItem", "amount": 3}, {"item": "Log", "amount": 1}],
            "outputs": [{"item": "Pickaxe", "amount": 1}, {"item": "Berry", "amount": 5}]})",
        R"({"workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 4}],
            "outputs": [{"item": "Axe", "amount": 2}], "comment": "keys the record lacks are skipped"})",
        R"({"primary_output": "Pickaxe", "workshop_type": "WOODWORK", "inputs": [{"item": "Gold", "amount": 1}],
            "outputs": [{"item": "Pickaxe", "amount": 1}]})",
    }));
    // Kept for comparison after the load, which must not write a usable file anew.
    std::string before = read_file("data/recipes.json");
    LogCapture log;
    init_recipes();
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_EQ(read_file("data/recipes.json"), before);
    // The repeated Pickaxe recipe stays in the list. Only the lookup prefers one of the two.
    ASSERT_EQ(recipe_list.size(), 3u);

    const Recipe* pickaxe = get_recipe(type_of<Pickaxe>());
    // The addresses are compared, so get_recipe returns a pointer into recipe_list and not to a
    // copy. Such a pointer must not be kept across a reload, which empties the list.
    ASSERT_EQ(pickaxe, &recipe_list[0]);  // the first of two with that output
    ASSERT_EQ(pickaxe->input_count, 2);
    EXPECT_EQ(pickaxe->inputs[0].item_type, type_of<IronOreItem>());
    EXPECT_EQ(pickaxe->inputs[0].amount, 3);
    EXPECT_EQ(pickaxe->inputs[1].item_type, type_of<Log>());
    ASSERT_EQ(pickaxe->output_count, 2);
    EXPECT_EQ(pickaxe->outputs[1].item_type, type_of<Berry>());
    EXPECT_EQ(pickaxe->outputs[1].amount, 5);

    // Without a primary output the recipe is known by its first output.
    const Recipe* axe = get_recipe(type_of<Axe>());
    ASSERT_NE(axe, nullptr);
    // The loader fills the missing field in from the first output, so later code finds
    // primary_output set.
    EXPECT_EQ(axe->primary_output, type_of<Axe>());
    EXPECT_EQ(axe->inputs[0].amount, 4);
}

TEST_F(Recipes, AnUnusableFileIsReplacedByTheDefaults) {
    // This text is not JSON at all, so nothing can be read from it, not even a part.
    write_file("data/recipes.json", "recipes: none");
    LogCapture log;
    init_recipes();
    // Filtered by text, so that further warnings about the unreadable text, if there are some, do
    // not matter here. The order of the two lines does matter.
    EXPECT_EQ(block_tests::containing(log.warnings(), "recipe file"),
              (std::vector<std::string>{"Invalid recipe file data/recipes.json, using defaults.",
                                        "Kept the invalid recipe file as data/recipes.json.invalid."}));
    EXPECT_EQ(read_file("data/recipes.json"), DEFAULT_FILE);
    // The operator's text is kept beside it, not lost.
    EXPECT_EQ(read_file("data/recipes.json.invalid"), "recipes: none");
    expect_defaults_loaded();

    // A value that does not fit its member makes the whole text unreadable as well; this second
    // invalid edit goes beside the first, which stays as it was.
    const std::string second = file_of({R"({"primary_output": "Axe", "inputs": [{"item": "Log", "amount": "two"}]})"});
    // The amount is a string where a number is needed. Unlike a bad item name, which costs one
    // definition, this makes the file count as invalid.
    write_file("data/recipes.json", second);
    // Emptied so that the defaults checked at the end must come from this second start and not
    // from the first.
    recipe_list.clear();
    log.clear();
    init_recipes();
    // The name ending in .invalid is taken, so the kept file gets the suffix .1 and the earlier
    // text is not overwritten.
    EXPECT_EQ(block_tests::containing(log.warnings(), "Kept"),
              std::vector<std::string>{"Kept the invalid recipe file as data/recipes.json.invalid.1."});
    EXPECT_EQ(read_file("data/recipes.json"), DEFAULT_FILE);
    EXPECT_EQ(read_file("data/recipes.json.invalid"), "recipes: none");
    EXPECT_EQ(read_file("data/recipes.json.invalid.1"), second);
    expect_defaults_loaded();
}

// All three texts are readable JSON: no recipes key, an empty list, and one definition without
// fields. That is the difference from the test before, where the text was unreadable and the file
// was replaced.
TEST_F(Recipes, AFileWithoutValidRecipesFallsBackToTheDefaultsAndIsLeftAlone) {
    for (const char* text : {"{}", "{\"recipes\": []}", "{\"recipes\": [{}]}"}) {
        SCOPED_TRACE(text);
        write_file("data/recipes.json", text);
        LogCapture log;
        init_recipes();
        std::vector<std::string> warnings = log.warnings();
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was logged.
        ASSERT_FALSE(warnings.empty());
        // Only the last warning is compared, because the empty definition in the third text is
        // first rejected with a reason of its own.
        EXPECT_EQ(warnings.back(), "No valid recipes loaded from data/recipes.json, using defaults.");
        // The defaults are used in memory only. Writing them would destroy a file that its owner
        // can still complete.
        EXPECT_EQ(read_file("data/recipes.json"), text);
        expect_defaults_loaded();
    }
}

TEST_F(Recipes, EachInvalidDefinitionIsRejectedAloneWithItsReason) {
    std::string many_inputs = "[";
    // 17 rows, one more than the limit of 16. Each row is valid in itself, so the number is the
    // only fault.
    for (int i = 0; i < 17; ++i) many_inputs += std::string(i ? "," : "") + R"({"item": "Log", "amount": 1})";
    many_inputs += "]";
    // Inputs and outputs have the same row format, so the same list serves for both limits.
    std::string many_outputs = many_inputs;

    // A definition with a single fault and the one warning it must cause. The warning also names
    // the case in a failure message.
    struct Case {
        std::string definition;
        std::string warning;
    };
    // The wording shows what the loader knows at that point: without outputs the message names no
    // recipe, and Gold, which has no primary output, is named by its first output. "SMITHY" is not
    // a known workshop, and it ends with the same message as "NONE".
    const Case cases[] = {
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 0}],
             "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe row for Log has invalid amount 0."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 1}],
             "outputs": [{"item": "Axe", "amount": -2}]})",
         "Recipe row for Axe has invalid amount -2."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": [{"item": "log", "amount": 1}],
             "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe row references unknown item type \"log\"."},
        {R"({"primary_output": "Sword", "workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 1}],
             "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe references unknown primary output \"Sword\"."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": )" + many_inputs +
             R"(, "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe for Axe has too many inputs. Max is 16."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 1}],
             "outputs": )" + many_outputs + "}",
         "Recipe for Axe has too many outputs. Max is 16."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 1}]})",
         "Recipe has no outputs."},
        {R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe for Axe has no inputs."},
        {R"({"workshop_type": "NONE", "inputs": [{"item": "Log", "amount": 1}], "outputs": [{"item": "Gold", "amount": 1}]})",
         "Recipe for Gold has no workshop type."},
        {R"({"primary_output": "Axe", "workshop_type": "SMITHY", "inputs": [{"item": "Log", "amount": 1}],
             "outputs": [{"item": "Axe", "amount": 1}]})",
         "Recipe for Axe has no workshop type."},
    };
    // A second, valid definition in each file. Without it the list would be empty, and the
    // fallback would add a warning and the two default recipes.
    const std::string valid =
        R"({"primary_output": "RawMeat", "workshop_type": "WOODWORK", "inputs": [{"item": "Berry", "amount": 9}],
            "outputs": [{"item": "RawMeat", "amount": 1}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // The faulty definition comes first, so the loader has to go on after rejecting it.
        write_file("data/recipes.json", file_of({c.definition, valid}));
        LogCapture log;
        init_recipes();
        // The whole list is compared, so a rejected definition may log one reason and no more.
        EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning});
        ASSERT_EQ(recipe_list.size(), 1u);
        // The one recipe left is the valid one, so nothing of the faulty definition got into the
        // list.
        EXPECT_EQ(recipe_list[0].primary_output, type_of<RawMeat>());
    }
}

}  // namespace

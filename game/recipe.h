// Recipes: what a workshop makes.
//
// A recipe names the item kinds a workshop consumes and produces, the kind it is known by (its
// primary output) and the kind of workshop that makes it. The server reads its recipes once at
// start-up from data/recipes.json (relative to the working directory) into one process-wide
// list; a missing or unreadable file is replaced by a default file with two recipes, invalid
// definitions are skipped with their reason, and an empty result falls back to the defaults.
// Everything that crafts looks recipes up by primary output and takes the first match.
//
// The list is filled on the main thread before any chunk group steps and only read afterwards
// (the built-in tool check reloads it, also while no group steps), so it takes no lock.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reflection.h"
#include "game/object.h"

// The kind of workshop a recipe needs; never NONE in a loaded recipe.
#define WORKSHOP_TYPE_LIST(X) X(NONE, 0) X(WOODWORK, 1)
BRIM_ENUM(WORKSHOP_TYPE, u8, false, WORKSHOP_TYPE_LIST)

// One line of a recipe: an item kind and how many (at least 1 in a loaded recipe).
struct RecipeItemRow {
    Type item_type;
    s32 amount = 0;
};
BRIM_REFLECT(RecipeItemRow, type_field("item_type", &RecipeItemRow::item_type, ClassFamily::ITEM),
             field("amount", &RecipeItemRow::amount))

inline constexpr size_t RECIPE_ROWS = 16;

// What a workshop makes: a plain value, copied whole where it is used. All zero by default.
struct Recipe {
    std::array<RecipeItemRow, RECIPE_ROWS> inputs{};
    s32 input_count = 0;
    std::array<RecipeItemRow, RECIPE_ROWS> outputs{};
    s32 output_count = 0;
    Type primary_output;  // the item kind the recipe is looked up by
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
};
BRIM_REFLECT(Recipe, field("inputs", &Recipe::inputs), field("input_count", &Recipe::input_count),
             field("outputs", &Recipe::outputs), field("output_count", &Recipe::output_count),
             type_field("primary_output", &Recipe::primary_output, ClassFamily::ITEM),
             field("workshop_type", &Recipe::workshop_type))

// ---------------------------------------------------------------------------------------------
// The recipe file: one RecipeFile object, members written and read by name in this order. A
// member missing from the file takes its zero value. Item kinds are named by their class names
// ("Log", case matters).

struct RecipeItemDefinition {
    std::string item;
    s32 amount = 0;
};
BRIM_REFLECT(RecipeItemDefinition, field("item", &RecipeItemDefinition::item),
             field("amount", &RecipeItemDefinition::amount))

struct RecipeDefinition {
    std::string primary_output;  // empty: the first output row's kind
    // The WORKSHOP_TYPE member name. Kept as text so that an unknown name rejects only its own
    // definition (as one without a workshop type) instead of making the whole file unreadable,
    // which would replace it with the defaults.
    std::string workshop_type;
    std::vector<RecipeItemDefinition> inputs;
    std::vector<RecipeItemDefinition> outputs;
};
BRIM_REFLECT(RecipeDefinition, field("primary_output", &RecipeDefinition::primary_output),
             field("workshop_type", &RecipeDefinition::workshop_type), field("inputs", &RecipeDefinition::inputs),
             field("outputs", &RecipeDefinition::outputs))

struct RecipeFile {
    std::vector<RecipeDefinition> recipes;
};
BRIM_REFLECT(RecipeFile, field("recipes", &RecipeFile::recipes))

inline constexpr std::string_view RECIPE_DIRECTORY = "data";
inline constexpr std::string_view RECIPE_FILE_PATH = "data/recipes.json";

// ---------------------------------------------------------------------------------------------
// The recipe list

// The loaded recipes, in the order they were accepted.
extern std::vector<Recipe> recipe_list;

// Empties the list and fills it from the recipe file, writing the default file when it is
// missing or unreadable and falling back to the defaults (in memory) when nothing valid loads.
void init_recipes();
// The two default recipes: ItemBed from 16 Log, Axe from 2 Log, both WOODWORK.
RecipeFile make_default_recipe_file();
// Writes the default file over data/recipes.json (creating data when missing); false when the
// file could not be written (the caller goes on: the following read fails and says so).
[[nodiscard]] bool write_default_recipes();
// Validates one definition and appends its recipe; false, with a warning, when it is rejected.
[[nodiscard]] bool add_recipe_definition(const RecipeDefinition& definition);
// Validates one row and stores it on the input or output side; false, with a warning, when it
// is rejected.
[[nodiscard]] bool add_recipe_row(Recipe& recipe, const RecipeItemDefinition& row, bool is_output);
// Whether a recipe has that primary output.
bool has_recipe(Type item_type);
// The first recipe whose primary output is the item kind, or null.
const Recipe* get_recipe(Type item_type);

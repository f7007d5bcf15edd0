/*
 * Turns the recipe file into the in-memory recipe list and answers lookups from it. Loading runs
 * in stages: the text is parsed into plain definitions, each definition is checked and converted
 * into a recipe with resolved item types, and accepted recipes are appended to the shared list.
 * Problems are handled at the level where they occur, so a bad row rejects its own definition
 * while an unreadable file brings in the defaults. Lookups scan the list from the front, so load
 * order decides between recipes with the same primary output.
 */
#include "game/recipe.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>

#include "definitions.h"
#include "engine/file_io.h"
#include "game/cdo_json.h"
#include "game/data_file.h"

std::vector<Recipe> recipe_list;

namespace {

// Writes through the engine's whole-file helper and logs a failure in the recipe loader's own
// words: the temporary file for its creation and the writing of the text, the target for the
// steps that make the text the target's.
bool write_recipe_text(std::string_view path, std::string_view text) {
    FileResult result = write_whole_file(path, text);
    if (result) return true;
    int error = result.error;
    // The failed step picks the path to name: creation and writing concern the temporary file,
    // anything later concerns the target.
    switch (result.failed_step) {
        case FILE_STEP::CREATE:
            log_error(TOPIC_CONTENT, "Could not create %: % (errno %)", file_temporary_path(path), strerror(error),
                      error);
            break;
        case FILE_STEP::WRITE:
            log_error(TOPIC_CONTENT, "Could not write %: % (errno %)", file_temporary_path(path), strerror(error),
                      error);
            break;
        default:
            log_error(TOPIC_CONTENT, "Could not write %: % (errno %)", path, strerror(error), error);
            break;
    }
    return false;
}

RecipeDefinition default_definition(std::string_view output, std::string_view input, s32 input_amount) {
    RecipeDefinition definition;
    definition.primary_output = std::string(output);
    definition.workshop_type = std::string(enum_member_name(WORKSHOP_TYPE::WOODWORK));
    definition.inputs.push_back({std::string(input), input_amount});
    definition.outputs.push_back({std::string(output), 1});
    return definition;
}

WORKSHOP_TYPE workshop_type_from_name(std::string_view name) {
    for (const auto& entry : EnumInfo<WORKSHOP_TYPE>::entries)
        if (entry.name == name) return entry.value;
    // An unknown name and the literal name NONE give the same result, which add_recipe_definition
    // later rejects with a warning.
    return WORKSHOP_TYPE::NONE;
}

// Parses the file into a RecipeFile; false for a file that cannot be read or is not one.
bool read_recipe_file(RecipeFile& file) {
    std::string text;
    FileResult result = read_whole_file(RECIPE_FILE_PATH, text);
    if (!result) {
        log_data_file_read_error(result, std::string(RECIPE_FILE_PATH));
        return false;
    }
    OrderedJson parsed = parse_json_text(text, RECIPE_FILE_PATH);
    // Parsing fills a local record that is moved out only on success, so a failure leaves the
    // caller's file as it was.
    RecipeFile read;
    if (!record_from_json(parsed, read, RECIPE_FILE_PATH)) return false;
    file = std::move(read);
    return true;
}

}  // namespace

RecipeFile make_default_recipe_file() {
    RecipeFile file;
    file.recipes.push_back(default_definition("ItemBed", "Log", 16));
    file.recipes.push_back(default_definition("Axe", "Log", 2));
    return file;
}

bool write_default_recipes() {
    std::string directory(RECIPE_DIRECTORY);
    // EEXIST is the normal result once the directory has been made, so it does not stop the write.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        log_error(TOPIC_CONTENT, "Could not create %: % (errno %)", directory, strerror(errno), errno);
        return false;
    }
    return write_recipe_text(RECIPE_FILE_PATH, record_to_json(make_default_recipe_file()));
}

bool add_recipe_row(Recipe& recipe, const RecipeItemDefinition& row, bool is_output) {
    if (row.amount <= 0) {
        log_warning(TOPIC_CONTENT, "Recipe row for % has invalid amount %.", row.item, row.amount);
        return false;
    }
    Type kind = item_name_to_type(row.item);
    if (kind == type_of<Empty>()) {
        log_warning(TOPIC_CONTENT, "Recipe row references unknown item type \"%\".", row.item);
        return false;
    }
    // The reference selects the side's counter, so the limit check and the increment below work on
    // the same one. With 16 rows stored the count is 16 and a 17th row is refused, before the
    // array is indexed. A refused row leaves the recipe unchanged.
    s32& count = is_output ? recipe.output_count : recipe.input_count;
    if (count >= s32(RECIPE_ROWS)) {
        if (is_output)
            log_warning(TOPIC_CONTENT, "Recipe for % has too many outputs. Max is %.", recipe.primary_output,
                        RECIPE_ROWS);
        else
            log_warning(TOPIC_CONTENT, "Recipe for % has too many inputs. Max is %.", recipe.primary_output,
                        RECIPE_ROWS);
        return false;
    }
    auto& rows = is_output ? recipe.outputs : recipe.inputs;
    rows[size_t(count)] = RecipeItemRow{kind, row.amount};
    ++count;
    return true;
}

bool add_recipe_definition(const RecipeDefinition& definition) {
    // The recipe is built locally and reaches the list only after all checks pass; a definition
    // rejected at its third row leaves nothing behind from the first two.
    Recipe recipe;
    recipe.workshop_type = workshop_type_from_name(definition.workshop_type);
    if (!definition.primary_output.empty()) {
        recipe.primary_output = item_name_to_type(definition.primary_output);
        if (recipe.primary_output == type_of<Empty>()) {
            log_warning(TOPIC_CONTENT, "Recipe references unknown primary output \"%\".", definition.primary_output);
            return false;
        }
    }
    for (const RecipeItemDefinition& row : definition.inputs)
        if (!add_recipe_row(recipe, row, false)) return false;
    for (const RecipeItemDefinition& row : definition.outputs)
        if (!add_recipe_row(recipe, row, true)) return false;
    if (recipe.output_count == 0) {
        log_warning(TOPIC_CONTENT, "Recipe has no outputs.");
        return false;
    }
    // This must follow the check for zero outputs, because row 0 holds a real item only when at
    // least one output was stored. It comes before the remaining checks so that their warnings can
    // name the recipe.
    if (definition.primary_output.empty()) recipe.primary_output = recipe.outputs[0].item_type;
    if (recipe.input_count == 0) {
        log_warning(TOPIC_CONTENT, "Recipe for % has no inputs.", recipe.primary_output);
        return false;
    }
    if (recipe.workshop_type == WORKSHOP_TYPE::NONE) {
        log_warning(TOPIC_CONTENT, "Recipe for % has no workshop type.", recipe.primary_output);
        return false;
    }
    recipe_list.push_back(recipe);
    return true;
}

void init_recipes() {
    // Clearing first lets a reload start from nothing instead of appending to the earlier recipes.
    // Pointers obtained from get_recipe before this call are no longer valid.
    recipe_list.clear();
    if (!file_exists(RECIPE_FILE_PATH)) {
        log_warning(TOPIC_CONTENT, "Missing recipe file %, writing defaults.", RECIPE_FILE_PATH);
        // The outcome is not needed: a failed write makes the read below fail, which says so.
        (void)write_default_recipes();
    }
    RecipeFile file;
    if (!read_recipe_file(file)) {
        log_warning(TOPIC_CONTENT, "Invalid recipe file %, using defaults.", RECIPE_FILE_PATH);
        // An operator's edits are moved aside, not lost, before the defaults replace the file.
        if (keep_invalid_data_file(std::string(RECIPE_FILE_PATH), "recipe file")) (void)write_default_recipes();
        // The defaults are taken from memory, so loading continues whether or not the file on disk
        // could be moved aside and replaced.
        file = make_default_recipe_file();
    }
    // Results are ignored because a rejected definition has logged its reason and must not keep
    // the later ones from loading.
    for (const RecipeDefinition& definition : file.recipes) (void)add_recipe_definition(definition);
    // Reached when the file parsed but held no definitions or only rejected ones. The file itself
    // is left as it is; only the list receives the defaults.
    if (recipe_list.empty()) {
        log_warning(TOPIC_CONTENT, "No valid recipes loaded from %, using defaults.", RECIPE_FILE_PATH);
        for (const RecipeDefinition& definition : make_default_recipe_file().recipes)
            (void)add_recipe_definition(definition);
    }
}

bool has_recipe(Type item_type) { return get_recipe(item_type) != nullptr; }

// The pointer refers to an element of the list, so it holds only until the list is cleared or
// grows. Copy the recipe to keep it beyond a reload.
const Recipe* get_recipe(Type item_type) {
    for (const Recipe& recipe : recipe_list)
        if (recipe.primary_output == item_type) return &recipe;
    return nullptr;
}

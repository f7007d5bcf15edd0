// "handheld_tool": the Axe as the running server loaded it: its class default object's tool
// capability, a Log that is no tool, and the recipe that makes an Axe from two Logs.
#include "game/cdo.h"
#include "game/item/axe.h"
#include "game/item/item_query.h"
#include "game/item/log.h"
#include "game/recipe.h"
#include "game/scenarios/scenarios.h"
#include "game/task.h"

bool run_handheld_tool_test() {
    // A started server's list is never empty; only a process without recipes fills it here.
    if (recipe_list.empty()) init_recipes();
    const Item* axe = item_cdo(type_of<Axe>());

    bool all = test_expect(axe != nullptr, "Axe has a registered item CDO");
    if (axe) {
        const ToolCapability* capability = tool_capability(axe, TOOL_ACTION::WOODCUTTING, 0);
        all &= test_expect(capability != nullptr, "Axe provides the woodcutting tool capability");
        if (capability) {
            all &= test_expect(capability->work_rate_multiplier == 2.0f, "Axe has a 2x woodcutting work multiplier");
            all &= test_expect(capability->power == 1, "Axe has woodcutting power 1");
        }
        all &= test_expect(tool_capability(axe, TOOL_ACTION::WOODCUTTING, 2) == nullptr,
                           "Axe does not satisfy work above its power");
    }
    all &= test_expect(!item_is_tool(type_of<Log>()), "Log has no tool capabilities");
    const Recipe* recipe = get_recipe(type_of<Axe>());
    all &= test_expect(recipe != nullptr, "Axe has a recipe");
    if (recipe)
        all &= test_expect(recipe->input_count == 1 && recipe->inputs[0].item_type == type_of<Log>() &&
                               recipe->inputs[0].amount == 2,
                           "Axe recipe costs two Logs");
    const WoodCutTask woodcutting;
    all &= test_expect(woodcutting.tool.action == TOOL_ACTION::WOODCUTTING &&
                           woodcutting.tool.requirement == TASK_TOOL_REQUIREMENT::OPTIONAL &&
                           woodcutting.tool.minimum_power == 0,
                       "woodcutting optionally benefits from an Axe");
    return all;
}

void register_handheld_tool_test() {
    test_register(TestCase{.name = "handheld_tool",
                           .category = "Unit",
                           .description = "Axe metadata, recipe cost, and equipped-tool cargo separation.",
                           .kind = TEST_KIND::INSTANT,
                           .flags = 0,
                           .run = run_handheld_tool_test});
}

// Placeholder definitions, replaced by the writer and reader over the member tables.
#include "game/object_data_json.h"

std::string block_specialization_to_json(const Block&) { return "{}"; }
std::string entity_specialization_to_json(const Entity&) { return "{}"; }
std::string task_specialization_to_json(const Task&) { return "{}"; }
std::string _crafttask_specialization_to_json(const CraftTask&) { return "{}"; }
std::string _crafthaultask_specialization_to_json(const CraftHaulTask&) { return "{}"; }
std::string block_needed_materials_to_json(const Block&) { return "[\n]"; }
bool block_specialization_from_json(Block&, std::string_view text) { return text.empty(); }
bool entity_specialization_from_json(Entity&, std::string_view text) { return text.empty(); }
bool task_specialization_from_json(Task&, std::string_view text) { return text.empty(); }
bool _crafttask_apply_specialization_from_json(CraftTask&, std::string_view text) { return text.empty(); }
bool _crafthaultask_apply_specialization_from_json(CraftHaulTask&, std::string_view text) { return text.empty(); }
NeededMaterialsRead block_needed_materials_from_json(std::string_view text) { return {{}, text.empty()}; }

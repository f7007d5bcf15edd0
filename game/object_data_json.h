// The object data JSON columns: the kind-specific members of a block, entity or task as one
// JSON text (the `data` columns), and a block's needed materials (its `needed_materials`
// column). Written and read over the member tables by the one JSON writer and reader of
// game/cdo_json.h, with the member filter and the reader mode of the rows: the embedded base,
// JsonIgnore members, pointers and class values are left out; the reader starts from the
// record's compiled defaults (never its class default object), skips keys naming the base or a
// runtime-only member, takes enum names exactly or a number, and reads ids as exact integers.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "game/block/block.h"

struct Entity;
struct Task;
struct CraftTask;
struct CraftHaulTask;

// Writers: a new text for the row.
std::string block_specialization_to_json(const Block& block);
std::string entity_specialization_to_json(const Entity& entity);
std::string task_specialization_to_json(const Task& task);
std::string _crafttask_specialization_to_json(const CraftTask& task);
std::string _crafthaultask_specialization_to_json(const CraftHaulTask& task);
std::string block_needed_materials_to_json(const Block& block);

// Readers of a kind record (the record as stored, with its kind's class set): an empty text
// changes nothing and reads (true); a text that does not read changes nothing (false);
// otherwise the record is set from the text, absent keys taking the compiled defaults.
[[nodiscard]] bool block_specialization_from_json(Block& block, std::string_view text);
[[nodiscard]] bool entity_specialization_from_json(Entity& entity, std::string_view text);
[[nodiscard]] bool task_specialization_from_json(Task& task, std::string_view text);
[[nodiscard]] bool _crafttask_apply_specialization_from_json(CraftTask& task, std::string_view text);
[[nodiscard]] bool _crafthaultask_apply_specialization_from_json(CraftHaulTask& task, std::string_view text);

struct [[nodiscard]] NeededMaterialsRead {
    std::array<NeededMaterial, NEEDED_MATERIAL_ROWS> materials{};
    bool ok = false;
};
// The first eight rows of the text; an empty text gives eight empty slots and ok.
NeededMaterialsRead block_needed_materials_from_json(std::string_view text);

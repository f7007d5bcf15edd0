// The data columns' texts, in the data column form of the member-table writer and reader.
//
// Which record a kind's text holds is decided by the kind's member notes, so that a new kind
// needs no entry here: a kind whose base carries DbCustomJson has procedures of its own (the
// workshop), a kind with a DbTypeName member goes through a data record that holds that class
// by name (the craft tasks), and every other kind writes its own stored members.
#include "game/object_data_json.h"

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/cdo_json.h"
#include "game/object_kinds.h"

// The craft tasks' data records: the task's item class as its name.
struct _CraftTaskData {
    block_id workshopid;
    craftorder_id craftorderid;
    std::string item_type;
};
BRIM_REFLECT(_CraftTaskData, field("workshopid", &_CraftTaskData::workshopid),
             field("craftorderid", &_CraftTaskData::craftorderid), field("item_type", &_CraftTaskData::item_type))

struct _CraftHaulTaskData {
    block_id workshopid;
    std::string item_type;
    s32 itemamount = 0;
};
BRIM_REFLECT(_CraftHaulTaskData, field("workshopid", &_CraftHaulTaskData::workshopid),
             field("item_type", &_CraftHaulTaskData::item_type),
             field("itemamount", &_CraftHaulTaskData::itemamount))

// One element of a block's needed_materials column.
struct NeededMaterialRow {
    std::string material;  // the item class name
    s32 amount = 0;
};
BRIM_REFLECT(NeededMaterialRow, field("material", &NeededMaterialRow::material),
             field("amount", &NeededMaterialRow::amount))

namespace {

constexpr JsonForm DATA = JsonForm::DATA_COLUMN;

template <class K>
constexpr bool base_has_note(u32 note) {
    bool noted = false;
    for_each_member<K>([&](const auto& member) {
        if (std::decay_t<decltype(member)>::is_base && (member.notes & note) != 0) noted = true;
    });
    return noted;
}

template <class K>
constexpr bool member_has_note(u32 note) {
    bool noted = false;
    for_each_member<K>([&](const auto& member) {
        if (!std::decay_t<decltype(member)>::is_base && (member.notes & note) != 0) noted = true;
    });
    return noted;
}

// The records of their own, by kind. A kind that gains one of the two notes without an
// overload here does not compile.
std::string custom_data_to_json(const Workshop& workshop) { return workshop_specialization_to_json(workshop); }
bool custom_data_from_json(Workshop& workshop, std::string_view text) {
    return workshop_apply_specialization_from_json(&workshop, text);
}
std::string type_name_data_to_json(const CraftTask& task) { return _crafttask_specialization_to_json(task); }
std::string type_name_data_to_json(const CraftHaulTask& task) { return _crafthaultask_specialization_to_json(task); }
bool type_name_data_from_json(CraftTask& task, std::string_view text) {
    return _crafttask_apply_specialization_from_json(task, text);
}
bool type_name_data_from_json(CraftHaulTask& task, std::string_view text) {
    return _crafthaultask_apply_specialization_from_json(task, text);
}

template <class K>
std::string kind_data_to_json(const K& record) {
    if constexpr (base_has_note<K>(DbCustomJson))
        return custom_data_to_json(record);
    else if constexpr (member_has_note<K>(DbTypeName))
        return type_name_data_to_json(record);
    else
        return record_to_json<DATA>(record);
}

// Copies the members that the kind's text stores; the base and the run-time members stay.
template <class K>
void copy_stored_members(K& destination, const K& source) {
    for_each_member_indexed<K>([&](const auto&, auto index) {
        constexpr auto& member = std::get<decltype(index)::value>(Reflect<K>::members);
        if constexpr (!cdo_json_detail::form_skips<DATA>(member)) member.get(destination) = member.get(source);
    });
}

template <class K>
bool kind_data_from_json(K& record, std::string_view text) {
    if constexpr (base_has_note<K>(DbCustomJson)) {
        return custom_data_from_json(record, text);
    } else if constexpr (member_has_note<K>(DbTypeName)) {
        return type_name_data_from_json(record, text);
    } else {
        std::string source = format("% % data", type_of<K>().name(), u64(record.id));
        K read{};  // the compiled defaults: an absent key never keeps the stored record's value
        if (!record_from_json<DATA>(parse_json_text(text, source), read, source)) return false;
        copy_stored_members(record, read);
        return true;
    }
}

// A record whose kind names no class of its family stores nothing; its text must still read.
bool unknown_kind_data_reads(std::string_view text, std::string_view family) {
    std::string source = format("% data of no kind", family);
    OrderedJson parsed = parse_json_text(text, source);
    return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers

std::string block_specialization_to_json(const Block& block) {
    std::string text = "{}";
    visit_block(block, [&](const auto& kind) { text = kind_data_to_json(kind); });
    return text;
}

std::string entity_specialization_to_json(const Entity& entity) {
    std::string text = "{}";
    visit_entity(entity, [&](const auto& kind) { text = kind_data_to_json(kind); });
    return text;
}

std::string task_specialization_to_json(const Task& task) {
    std::string text = "{}";
    visit_task(task, [&](const auto& kind) { text = kind_data_to_json(kind); });
    return text;
}

std::string _crafttask_specialization_to_json(const CraftTask& task) {
    _CraftTaskData data{task.workshopid, task.craftorderid, std::string(task.item_type.name())};
    return record_to_json<DATA>(data);
}

std::string _crafthaultask_specialization_to_json(const CraftHaulTask& task) {
    _CraftHaulTaskData data{task.workshopid, std::string(task.item_type.name()), task.itemamount};
    return record_to_json<DATA>(data);
}

std::string block_needed_materials_to_json(const Block& block) {
    std::vector<NeededMaterialRow> rows;
    for (const NeededMaterial& slot : block.needed_materials)
        if (slot.amount != 0 && !slot.material.name().empty())
            rows.push_back({std::string(slot.material.name()), slot.amount});
    return array_to_json<DATA>(rows);
}

// ---------------------------------------------------------------------------------------------
// Readers

bool block_specialization_from_json(Block& block, std::string_view text) {
    if (text.empty()) return true;
    bool ok = false;
    if (!visit_block(block, [&](auto& kind) { ok = kind_data_from_json(kind, text); }))
        return unknown_kind_data_reads(text, "block");
    return ok;
}

bool entity_specialization_from_json(Entity& entity, std::string_view text) {
    if (text.empty()) return true;
    bool ok = false;
    if (!visit_entity(entity, [&](auto& kind) { ok = kind_data_from_json(kind, text); }))
        return unknown_kind_data_reads(text, "entity");
    return ok;
}

bool task_specialization_from_json(Task& task, std::string_view text) {
    if (text.empty()) return true;
    bool ok = false;
    if (!visit_task(task, [&](auto& kind) { ok = kind_data_from_json(kind, text); }))
        return unknown_kind_data_reads(text, "task");
    return ok;
}

bool _crafttask_apply_specialization_from_json(CraftTask& task, std::string_view text) {
    if (text.empty()) return true;
    std::string source = format("CraftTask % data", u64(task.id));
    _CraftTaskData data;
    if (!record_from_json<DATA>(parse_json_text(text, source), data, source)) return false;
    task.workshopid = data.workshopid;
    task.craftorderid = data.craftorderid;
    // A name that no class bears any more gives no class at all.
    task.item_type = cdo_name_to_type(data.item_type).type;
    return true;
}

bool _crafthaultask_apply_specialization_from_json(CraftHaulTask& task, std::string_view text) {
    if (text.empty()) return true;
    std::string source = format("CraftHaulTask % data", u64(task.id));
    _CraftHaulTaskData data;
    if (!record_from_json<DATA>(parse_json_text(text, source), data, source)) return false;
    task.workshopid = data.workshopid;
    task.itemamount = data.itemamount;
    task.item_type = cdo_name_to_type(data.item_type).type;
    return true;
}

NeededMaterialsRead block_needed_materials_from_json(std::string_view text) {
    NeededMaterialsRead read;
    if (text.empty()) {
        read.ok = true;
        return read;
    }
    constexpr std::string_view source = "needed materials";
    std::vector<NeededMaterialRow> rows;
    if (!array_from_json<DATA>(parse_json_text(text, source), rows, source)) return read;
    for (size_t i = 0; i < rows.size() && i < NEEDED_MATERIAL_ROWS; ++i)
        read.materials[i] = NeededMaterial{item_name_to_type(rows[i].material), rows[i].amount};
    read.ok = true;
    return read;
}

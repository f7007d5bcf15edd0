// Items and tools.
//
// Items are not objects of their own: the world holds item stacks whose `item_type` names an
// item kind. An item kind is a class whose only record is its class default object, which
// carries the kind's tool capabilities. Every kind embeds `Item` as its only member and adds
// nothing; the kinds are listed in ITEM_KINDS (game/object.h), one header each.
#pragma once

#include <array>

#include "engine/reflection.h"
#include "game/object.h"

#define TOOL_ACTION_LIST(X) X(NONE, 0) X(WOODCUTTING, 1) X(MINING, 2)
BRIM_ENUM(TOOL_ACTION, u8, false, TOOL_ACTION_LIST)

// What an item kind helps with, how much faster the work goes, and how strong it is.
struct ToolCapability {
    TOOL_ACTION action = TOOL_ACTION::NONE;
    f32 work_rate_multiplier = 1.0f;
    s32 power = 0;
};
BRIM_REFLECT(ToolCapability, field("action", &ToolCapability::action),
             field("work_rate_multiplier", &ToolCapability::work_rate_multiplier),
             field("power", &ToolCapability::power))

inline constexpr size_t TOOL_CAPABILITY_SLOTS = 4;

// The first `capability_count` capabilities are meaningful; all four always exist.
struct ToolDefinition {
    u8 capability_count = 0;
    std::array<ToolCapability, TOOL_CAPABILITY_SLOTS> capabilities{};
};
BRIM_REFLECT(ToolDefinition, field("capability_count", &ToolDefinition::capability_count),
             field("capabilities", &ToolDefinition::capabilities))

// The base record of every item kind.
struct Item : Object {
    Type item_type;  // the kind this record describes
    ToolDefinition tool;

    Item();
};
BRIM_REFLECT(Item, base<Object>("object"), type_field("item_type", &Item::item_type, ClassFamily::ITEM, JsonIgnore),
             field("tool", &Item::tool))

inline Item::Item() { object_type = type_of<Item>(); }

// The item kinds the exchange trades, in ITEM_TYPE order (one order book each). Gold is the
// currency; Axe and Pickaxe are not traded.
#define TRADEABLE_ITEM_KINDS(X) X(Berry) X(ItemBed) X(ItemWheat) X(Log) X(IronOreItem) X(RawMeat)

// Item kinds have no initialisation of their own.
inline void init_item(Item&) {}

// Every record of the object model, and the kind switches.
//
// Per-kind code never dispatches through virtual functions: it compares a record's kind
// reference with the classes of its family in enum order and runs the first match. A kind
// reference that names no kind of the family (null, Empty, a class of another family) runs
// nothing, and the switch reports false.
#pragma once

#include "game/block/bed.h"
#include "game/block/block.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item.h"
#include "game/item/item_bed.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "game/item/raw_meat.h"
#include "game/object.h"
#include "game/object_storage.h"
#include "game/player.h"
#include "game/stockpile.h"
#include "game/task.h"

namespace object_detail {
template <class Kinds, class Base, class F>
bool visit_kind(Base& record, Type kind, F& fn) {
    bool matched = false;
    Kinds::for_each([&]<class K>(std::type_identity<K>) {
        if (!matched && kind == type_of<K>()) {
            matched = true;
            using Target = std::conditional_t<std::is_const_v<Base>, const K, K>;
            fn(static_cast<Target&>(record));
        }
    });
    return matched;
}
}  // namespace object_detail

// fn(kind record) for the kind that the record's kind reference names.
template <class B, class F>
    requires std::is_base_of_v<Block, std::remove_const_t<B>>
bool visit_block(B& block, F&& fn) {
    return object_detail::visit_kind<BlockKinds>(block, block.block_type, fn);
}
template <class B, class F>
    requires std::is_base_of_v<Item, std::remove_const_t<B>>
bool visit_item(B& item, F&& fn) {
    return object_detail::visit_kind<ItemKinds>(item, item.item_type, fn);
}
template <class B, class F>
    requires std::is_base_of_v<Entity, std::remove_const_t<B>>
bool visit_entity(B& entity, F&& fn) {
    return object_detail::visit_kind<EntityKinds>(entity, entity.entity_type, fn);
}
template <class B, class F>
    requires std::is_base_of_v<Task, std::remove_const_t<B>>
bool visit_task(B& task, F&& fn) {
    return object_detail::visit_kind<TaskKinds>(task, task.task_type, fn);
}
template <class B, class F>
    requires std::is_base_of_v<Order, std::remove_const_t<B>>
bool visit_order(B& order, F&& fn) {
    return object_detail::visit_kind<OrderKinds>(order, order.order_type, fn);
}

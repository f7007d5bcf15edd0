// The networked record classes as type lists, for tests that run over every class.
#pragma once

#include <string_view>

#include "game/object_kinds.h"
#include "game/record_codecs.h"

namespace wire_test {

template <class... R>
struct Classes {
    template <class F>
    static void each(F&& f) {
        (f.template operator()<R>(), ...);
    }
};

// Classes without strings and dynamic arrays, with their size on the wire.
using FixedClasses = Classes<Object, Block, Bed, Bush, Door, Exchange, Tree, Wall, Wheat, IronOre, Entity, Cow,
                             Brimlet, Pig, Item, Berry, Gold, ItemBed, ItemWheat, Log, Axe, IronOreItem, Pickaxe,
                             RawMeat, ItemStack, ItemSlot, Transaction, CraftOrder, Order, AskOrder, BidOrder>;

// Classes with strings or dynamic arrays.
using VariableClasses =
    Classes<Task, BuildTask, BuildsiteHaulTask, CraftHaulTask, CraftTask, ExchangeDepositTask, ExchangeWithdrawTask,
            GatherTask, HuntTask, ReapTask, SowTask, StockpileHaulTask, WalkTask, WoodCutTask, MineOreTask, Player,
            Workshop, Stockpile>;

template <class R>
constexpr std::string_view class_name() {
    return Reflect<R>::name;
}

}  // namespace wire_test

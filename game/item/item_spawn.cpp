// Stack records with their ids, and the spawning of new stacks into the world.
#include "game/item/item_spawn.h"

#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/item/pickaxe.h"
#include "game/item/raw_meat.h"

ItemStack create_item_stack(Type kind, s64 count, item_id id, player_id owner) {
    // Taking and raising the counter are single atomic steps: group threads make stacks in
    // parallel (block yields, crafting, reaping) while the main thread loads stored ones.
    if (id == 0)
        id = allocate_item_id();
    else
        remember_item_id(id);
    ItemStack stack;
    init_stack(stack, id, kind, count, owner);
    return stack;
}

ItemSpawnResult spawn_item_of_kind(Type kind, world_tile tile, s64 count, player_id owner) {
    // A stack of a class that is no item kind could never be written or read back.
    if (item_type_to_index(kind) == 0) return item_spawn_error(ItemSpawnError::INVALID_ITEM_TYPE);
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return item_spawn_error(ItemSpawnError::MISSING_CHUNK_GROUP);
    return attach_item_to_group(group, create_item_stack(kind, count, 0, owner), tile, true);
}

ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count) { return spawn_item<Gold>(tile, count, owner); }

ItemSpawnResult spawn_log(world_tile tile, s64 count) { return spawn_item<Log>(tile, count, 0); }
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count) { return spawn_item<IronOreItem>(tile, count, 0); }
ItemSpawnResult spawn_itembed(world_tile tile, s64 count) { return spawn_item<ItemBed>(tile, count, 0); }

ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner) {
    return spawn_item<Berry>(tile, count, owner);
}
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner) {
    return spawn_item<ItemWheat>(tile, count, owner);
}
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner) {
    return spawn_item<RawMeat>(tile, count, owner);
}

ItemSpawnResult spawn_axe(player_id owner, world_tile tile) { return spawn_item<Axe>(tile, 1, owner); }
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile) { return spawn_item<Pickaxe>(tile, 1, owner); }

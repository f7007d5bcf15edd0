#include "game/block/block.h"

#include "game/object_kinds.h"

void set_block_materials(Block& block) {
    Type kind = block.block_type;
    if (kind == type_of<Bed>() || kind == type_of<Door>() || kind == type_of<Wall>() || kind == type_of<Workshop>() ||
        kind == type_of<Exchange>()) {
        block.needed_materials[0] = NeededMaterial{type_of<Log>(), 16};
    }
}

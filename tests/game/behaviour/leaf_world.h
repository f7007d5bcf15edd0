// What the leaf tests share: a leaf node of one kind ticked directly, as `update_node` ticks it
// for the unit's task, and the stacks lying on a tile.
#pragma once

#include <mutex>
#include <vector>

#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {

// One leaf of the kind, freed with the record.
class Leaf {
public:
    explicit Leaf(NodeKind kind) : node_(new_behaviour_node(kind)) {}
    ~Leaf() { destroy_behaviour(node_); }
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;

    BehaviourReturnType tick(Brimlet& unit) { return update_node(unit, *node_, STEP); }
    // Ticks while the leaf runs, at most `limit` times; the number of ticks up to and including
    // the one that resolved it (limit + 1 when it never did) and that tick's result.
    struct Outcome {
        s64 ticks = 0;
        BehaviourReturnType result = BehaviourReturnType::RUNNING;
    };
    Outcome run(Brimlet& unit, s64 limit) {
        Outcome outcome;
        while (outcome.ticks <= limit) {
            ++outcome.ticks;
            outcome.result = tick(unit);
            if (outcome.result != BehaviourReturnType::RUNNING) break;
        }
        return outcome;
    }

private:
    BehaviourNode* node_;
};

}  // namespace behaviour_tests

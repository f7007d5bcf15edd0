#include "game/behaviour.h"

#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>

#include "definitions.h"
#include "engine/math.h"
#include "game/behaviour_leaves.h"
#include "game/entity/brimlet.h"
#include "game/item/item_pool.h"
#include "game/item/item_slot.h"
#include "game/object_kinds.h"
#include "game/pathfinding.h"
#include "game/task/task.h"

// ---------------------------------------------------------------------------------------------
// Nodes

std::string_view node_kind_name(NodeKind kind) {
    switch (kind) {
        case NodeKind::BehaviourNode: return "BehaviourNode";
        case NodeKind::SequenceNode: return "SequenceNode";
        case NodeKind::SelectorNode: return "SelectorNode";
        case NodeKind::BuildNode: return "BuildNode";
        case NodeKind::CraftNode: return "CraftNode";
        case NodeKind::SowNode: return "SowNode";
        case NodeKind::ReapNode: return "ReapNode";
        case NodeKind::GatherNode: return "GatherNode";
        case NodeKind::SetRecipeNode: return "SetRecipeNode";
        case NodeKind::WalkNode: return "WalkNode";
        case NodeKind::WoodCutNode: return "WoodCutNode";
        case NodeKind::MineOreNode: return "MineOreNode";
        case NodeKind::EquipToolNode: return "EquipToolNode";
        case NodeKind::HaulNode: return "HaulNode";
        case NodeKind::ItemPickupNode: return "ItemPickupNode";
        case NodeKind::ItemDropNode: return "ItemDropNode";
        case NodeKind::AttackNode: return "AttackNode";
    }
    return "";
}

BehaviourNode* new_behaviour_node(NodeKind kind) {
    BehaviourNode* node = new BehaviourNode;
    node->type = kind;
    if (kind == NodeKind::WalkNode) node->data = WalkNodeData{};
    if (kind == NodeKind::AttackNode) node->data = AttackNodeData{};
    return node;
}

WalkNodeData& walk_data(BehaviourNode& node) { return std::get<WalkNodeData>(node.data); }
AttackNodeData& attack_data(BehaviourNode& node) { return std::get<AttackNodeData>(node.data); }

void destroy_behaviour(BehaviourNode* node) {
    if (!node) return;
    for (BehaviourNode* child : node->children) destroy_behaviour(child);
    delete node;
}

// ---------------------------------------------------------------------------------------------
// Builders

void append_tool_acquisition(BehaviourNode* parent, bool has_tool) {
    if (!parent || !has_tool) return;
    parent->children.push_back(new_behaviour_node(NodeKind::WalkNode));
    parent->children.push_back(new_behaviour_node(NodeKind::EquipToolNode));
}

namespace {

// A root over one sequence: the tool prefix when asked for, then the leaves in order.
BehaviourNode* work_tree(std::optional<bool> has_tool, std::initializer_list<NodeKind> leaves) {
    BehaviourNode* root = new_behaviour_node(NodeKind::BehaviourNode);
    BehaviourNode* sequence = new_behaviour_node(NodeKind::SequenceNode);
    if (has_tool) append_tool_acquisition(sequence, *has_tool);
    for (NodeKind kind : leaves) sequence->children.push_back(new_behaviour_node(kind));
    root->children.push_back(sequence);
    return root;
}

}  // namespace

BehaviourNode* make_buildbehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::BuildNode});
}
BehaviourNode* make_craftbehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::SetRecipeNode, NodeKind::CraftNode});
}
BehaviourNode* make_sowbehaviour(bool has_tool) { return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::SowNode}); }
BehaviourNode* make_reapbehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::ReapNode});
}
BehaviourNode* make_gatherbehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::GatherNode});
}
BehaviourNode* make_woodcutbehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::WoodCutNode});
}
BehaviourNode* make_mineorebehaviour(bool has_tool) {
    return work_tree(has_tool, {NodeKind::WalkNode, NodeKind::MineOreNode});
}
BehaviourNode* make_haulbehaviour() {
    return work_tree(std::nullopt,
                     {NodeKind::WalkNode, NodeKind::ItemPickupNode, NodeKind::WalkNode, NodeKind::ItemDropNode});
}
BehaviourNode* make_exchange_withdraw_behaviour() {
    return work_tree(std::nullopt, {NodeKind::WalkNode, NodeKind::ItemDropNode});
}
BehaviourNode* make_huntbehaviour(bool has_tool) { return work_tree(has_tool, {NodeKind::AttackNode}); }

BehaviourNode* make_walkbehaviour() {
    BehaviourNode* root = new_behaviour_node(NodeKind::BehaviourNode);
    root->children.push_back(new_behaviour_node(NodeKind::WalkNode));
    return root;
}

namespace {

// Entries never move, so a returned reference stays good; the list lives as long as the process
// and frees its roots at exit, so that the leak check at exit finds nothing.
struct BehaviourTreeList {
    std::deque<BehaviourTree> entries;
    ~BehaviourTreeList() {
        for (BehaviourTree& entry : entries) destroy_behaviour(entry.root);
    }
};

}  // namespace

BehaviourTree& make_behaviour_tree() {
    static BehaviourTreeList trees;
    return trees.entries.emplace_back(BehaviourTree{"Behaviour Tree", new_behaviour_node(NodeKind::SequenceNode)});
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

bool is_exchange_task(const Task* task) {
    return task && (task->task_type == type_of<ExchangeDepositTask>() || task->task_type == type_of<ExchangeWithdrawTask>());
}

BehaviourReturnType evaluate(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt);

BehaviourReturnType update_root(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt) {
    if (node.children.empty()) return BehaviourReturnType::FAILURE;
    BehaviourNode& first = *node.children.front();
    if (first.hasresolved) return first.result;
    return evaluate(unit, first, task, dt);
}

BehaviourReturnType opposite(BehaviourReturnType result) {
    return result == BehaviourReturnType::SUCCESS ? BehaviourReturnType::FAILURE : BehaviourReturnType::SUCCESS;
}

// The sequence (`decisive` FAILURE) and the selector (`decisive` SUCCESS), mirror images: the
// children in order, each resolved one answering with its stored result; a decisive result ends
// the visit, the other passes on to the next child in the same call. With every child passed,
// the opposite of `decisive`.
BehaviourReturnType visit_children(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt,
                                   BehaviourReturnType decisive) {
    for (BehaviourNode* child : node.children) {
        if (child->hasresolved) {
            if (child->result == decisive) return decisive;
            continue;
        }
        BehaviourReturnType result = evaluate(unit, *child, task, dt);
        if (result == BehaviourReturnType::RUNNING) return result;
        child->hasresolved = true;
        child->result = result;
        if (result == decisive) return result;
    }
    return opposite(decisive);
}

BehaviourReturnType evaluate(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt) {
    switch (node.type) {
        case NodeKind::BehaviourNode: return update_root(unit, node, task, dt);
        case NodeKind::SequenceNode: return visit_children(unit, node, task, dt, BehaviourReturnType::FAILURE);
        case NodeKind::SelectorNode: return visit_children(unit, node, task, dt, BehaviourReturnType::SUCCESS);
        case NodeKind::WalkNode: return update_walk_node(unit, node, task, dt);
        case NodeKind::BuildNode: return update_build_node(unit, node, task, dt);
        case NodeKind::SowNode: return update_sow_node(unit, node, task, dt);
        case NodeKind::ReapNode: return update_reap_node(unit, node, task, dt);
        case NodeKind::GatherNode: return update_gather_node(unit, node, task, dt);
        case NodeKind::WoodCutNode: return update_wood_cut_node(unit, node, task, dt);
        case NodeKind::MineOreNode: return update_mine_ore_node(unit, node, task, dt);
        case NodeKind::EquipToolNode: return update_equip_tool_node(unit, node, task, dt);
        case NodeKind::ItemPickupNode:
            return is_exchange_task(task) ? update_exchange_item_pickup_node(unit, node, task, dt)
                                          : update_item_pickup_node(unit, node, task, dt);
        case NodeKind::ItemDropNode:
            return is_exchange_task(task) ? update_exchange_item_drop_node(unit, node, task, dt)
                                          : update_item_drop_node(unit, node, task, dt);
        case NodeKind::SetRecipeNode: return update_set_recipe_node(unit, node, task, dt);
        case NodeKind::CraftNode: return update_craft_node(unit, node, task, dt);
        case NodeKind::AttackNode: return update_attack_node(unit, node, task, dt);
        case NodeKind::HaulNode: break;
    }
    return BehaviourReturnType::FAILURE;
}

}  // namespace

// The task is looked up once per tick: no leaf ends it or takes it from the unit while the tree
// runs (the unit's step does, after the root has answered), so every node of the tick sees the
// same task.
BehaviourReturnType update_node(Brimlet& unit, BehaviourNode& node, f32 dt) {
    return evaluate(unit, node, get_task(unit.taskid), dt);
}

// ---------------------------------------------------------------------------------------------
// Walking

namespace {

// The centre of a tile, the corner's coordinates as f32 first.
vec2 tile_centre(world_tile tile) { return tile_middle_to_world(tile, 0); }

template <class K>
constexpr bool walks_to_location =
    std::is_same_v<K, BuildTask> || std::is_same_v<K, CraftTask> || std::is_same_v<K, SowTask> ||
    std::is_same_v<K, ReapTask> || std::is_same_v<K, GatherTask> || std::is_same_v<K, WoodCutTask> ||
    std::is_same_v<K, MineOreTask> || std::is_same_v<K, ExchangeWithdrawTask>;

template <class K>
constexpr bool carries_goods = std::is_same_v<K, StockpileHaulTask> || std::is_same_v<K, BuildsiteHaulTask> ||
                               std::is_same_v<K, CraftHaulTask> || std::is_same_v<K, ExchangeDepositTask>;

// A carrying task's legs: to the goods first, then to the destination. The state advances as the
// leg is chosen, before any path is searched, so a leg that finds no path still counts as taken.
template <class K>
bool plan_haul_leg(Brimlet& unit, K& task) {
    switch (task.haul_state) {
        case HAUL_STATE::START: {
            std::lock_guard items(item_pools_mutex);
            ItemPosLookup goods = get_item(task.itemid) ? get_item_pos(task.itemid) : ItemPosLookup{};
            if (!goods.found) return false;
            unit.target_p = tile_centre(goods.pos);
            task.haul_state = HAUL_STATE::GRABBING;
            task.dirty = true;
            return true;
        }
        case HAUL_STATE::GRABBING:
            unit.target_p = tile_centre(task.location);
            task.haul_state = HAUL_STATE::HAULING;
            task.dirty = true;
            return true;
        case HAUL_STATE::HAULING: break;
    }
    return true;
}

// Sets the unit's target for the walk's next leg; false when the leg has no target. A claimed
// tool draws every walk of the tree until the tool is equipped and the claim cleared. Kinds
// without a place of their own (walks, hunts) keep the target the unit has.
bool plan_leg_target(Brimlet& unit, Task& task) {
    if (task.claimed_tool_id != 0) {
        std::lock_guard items(item_pools_mutex);
        const ItemSlot* slot = get_item_slot(task.claimed_tool_id);
        if (!slot) return false;
        unit.target_p = tile_centre(slot->pos);
        return true;
    }
    bool planned = true;
    (void)visit_task(task, [&](auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        if constexpr (walks_to_location<K>) unit.target_p = tile_centre(kind.location);
        if constexpr (carries_goods<K>) planned = plan_haul_leg(unit, kind);
    });
    return planned;
}

}  // namespace

BehaviourReturnType update_walk_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt) {
    WalkNodeData& walk = walk_data(node);
    if (!walk.hascalculatedpath) {
        // The unit's update ticks a tree only while its task exists; without one there is no leg.
        if (!task) return BehaviourReturnType::FAILURE;
        task_id id;
        Type kind;
        {
            std::lock_guard tasks(task_system_mutex);
            if (!plan_leg_target(unit, *task)) return BehaviourReturnType::FAILURE;
            id = task->id;
            kind = task->task_type;
        }
        world_tile start = world_to_tile(unit.p, 0);
        world_tile end = world_to_tile(world_pos(unit.target_p), 0);
        if (start == end) return BehaviourReturnType::SUCCESS;
        if (!is_traversable_for_pathfinding(end)) return BehaviourReturnType::FAILURE;
        PathResult found = find_path(start, end);
        if (!found.ok) {
            log_warning(TOPIC_TASKS, "walk path failed: brimlet=% task=% type=% start=% end=%", unit.id, id, kind,
                        start, end);
            return BehaviourReturnType::FAILURE;
        }
        // End first, start last: the start tile is where the unit already stands.
        unit.path = std::move(found.path);
        if (!unit.path.empty()) unit.path.pop_back();
        walk.hascalculatedpath = true;
    }

    if (!unit.path.empty()) {
        unit.target_p = tile_centre(unit.path.back());
        if (distance(unit.target_p, unit.p) < 0.2f) {
            // At the waypoint: take the next one on the following step, braking meanwhile.
            unit.path.pop_back();
            unit.a = unit.a / 40.0f;
            return BehaviourReturnType::RUNNING;
        }
        vec2 dir = brimlets_normalize(unit.target_p - unit.p, 0.0f, v2(0.0f, 0.0f));
        unit.a = dir * 1000.0f - unit.v * 15.0f;
        unit.v = unit.v + unit.a * dt;
        unit.p = unit.p + unit.v * dt;
        return BehaviourReturnType::RUNNING;
    }
    if (distance(unit.p, unit.target_p) < 0.1f) {
        unit.a = v2(0.0f, 0.0f);
        unit.v = v2(0.0f, 0.0f);
        unit.target_p = unit.p;
        walk.hascalculatedpath = false;
        return BehaviourReturnType::SUCCESS;
    }
    // The path is used up short of the last centre: glide onto it.
    unit.v = unit.v * (100.0f * dt);
    unit.p = unit.p + unit.v * dt;
    return BehaviourReturnType::RUNNING;
}

#include "game/behaviour.h"

#include <deque>
#include <optional>

#include "game/behaviour_leaves.h"
#include "game/entity/brimlet.h"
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

BehaviourTree& make_behaviour_tree() {
    // Entries never move, so the reference stays good; the list lives as long as the process.
    static std::deque<BehaviourTree> trees;
    return trees.emplace_back(BehaviourTree{"Behaviour Tree", new_behaviour_node(NodeKind::SequenceNode)});
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

bool is_exchange_task(const Task* task) {
    return task && (task->task_type == type_of<ExchangeDepositTask>() || task->task_type == type_of<ExchangeWithdrawTask>());
}

BehaviourReturnType update_root(Brimlet& unit, BehaviourNode& node, f32 dt) {
    if (node.children.empty()) return BehaviourReturnType::FAILURE;
    BehaviourNode& first = *node.children.front();
    if (first.hasresolved) return first.result;
    return update_node(unit, first, dt);
}

BehaviourReturnType update_sequence(Brimlet& unit, BehaviourNode& node, f32 dt) {
    for (BehaviourNode* child : node.children) {
        if (child->hasresolved) {
            if (child->result == BehaviourReturnType::FAILURE) return BehaviourReturnType::FAILURE;
            continue;
        }
        BehaviourReturnType result = update_node(unit, *child, dt);
        if (result == BehaviourReturnType::RUNNING) return result;
        child->hasresolved = true;
        child->result = result;
        if (result == BehaviourReturnType::FAILURE) return result;
    }
    return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_selector(Brimlet& unit, BehaviourNode& node, f32 dt) {
    for (BehaviourNode* child : node.children) {
        if (child->hasresolved) {
            if (child->result == BehaviourReturnType::SUCCESS) return BehaviourReturnType::SUCCESS;
            continue;
        }
        BehaviourReturnType result = update_node(unit, *child, dt);
        if (result == BehaviourReturnType::RUNNING) return result;
        child->hasresolved = true;
        child->result = result;
        if (result == BehaviourReturnType::SUCCESS) return result;
    }
    return BehaviourReturnType::FAILURE;
}

}  // namespace

BehaviourReturnType update_node(Brimlet& unit, BehaviourNode& node, f32 dt) {
    Task* task = get_task(unit.taskid);
    switch (node.type) {
        case NodeKind::BehaviourNode: return update_root(unit, node, dt);
        case NodeKind::SequenceNode: return update_sequence(unit, node, dt);
        case NodeKind::SelectorNode: return update_selector(unit, node, dt);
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

// ---------------------------------------------------------------------------------------------
// Walking

// The walk is built with its tests; until then no walk arrives.
BehaviourReturnType update_walk_node(Brimlet& unit, BehaviourNode& node, Task* task, f32 dt) {
    (void)unit;
    (void)node;
    (void)task;
    (void)dt;
    return BehaviourReturnType::FAILURE;
}

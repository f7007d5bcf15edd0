// Behaviour trees: how a worker unit carries out its task, one tick per group step.
//
// A tree is a root node with one sequence under it whose children are the leaves of the task's
// kind (walks, block work, tool equipping, hauls, crafting, hunting). The unit builds the tree
// of its task's kind when it starts the task, ticks it with `update_node` once per step and
// destroys it when it resolves. Nodes are one record type with a kind tag and the kind's own
// data (only walks and attacks have any); there are no virtual calls. Each node owns its
// children; the unit owns the root.
//
// Trees are built, ticked and destroyed on the chunk-group thread of their unit, inside the
// unit's step, which holds the task guard while the unit works (game/task/task.h).
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "engine/reflection.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct Brimlet;

#define BEHAVIOUR_RETURN_TYPE_LIST(X) X(SUCCESS, 0) X(FAILURE, 1) X(RUNNING, 2)
BRIM_ENUM(BehaviourReturnType, u8, false, BEHAVIOUR_RETURN_TYPE_LIST)

// The node kinds, in their declaration order; `BehaviourNode` is the root of every tree.
enum class NodeKind : u8 {
    BehaviourNode,
    SequenceNode,
    SelectorNode,
    BuildNode,
    CraftNode,
    SowNode,
    ReapNode,
    GatherNode,
    SetRecipeNode,
    WalkNode,
    WoodCutNode,
    MineOreNode,
    EquipToolNode,
    HaulNode,
    ItemPickupNode,
    ItemDropNode,
    AttackNode,
};

// The class name of the kind ("WalkNode"), for log lines and tests.
std::string_view node_kind_name(NodeKind kind);

// A walk's own members.
struct WalkNodeData {
    bool hascalculatedpath = false;  // following a path for the current leg
    bool hastargetpos = false;       // kept with the record; no step reads it
};

// An attack's own members.
struct AttackNodeData {
    bool hascalculatedpath = false;
    f32 repath_timer = 0;
    f32 attack_timer = 0;
    world_tile last_target_tile;
};

struct BehaviourNode {
    NodeKind type = NodeKind::BehaviourNode;
    std::vector<BehaviourNode*> children;  // in evaluation order, each owned by this node
    bool hasresolved = false;              // set by a sequence or selector parent
    BehaviourReturnType result = BehaviourReturnType::SUCCESS;
    std::variant<std::monostate, WalkNodeData, AttackNodeData> data;  // by kind
};

// A new node of the kind: no children, unresolved, SUCCESS, and the kind's data zero.
BehaviourNode* new_behaviour_node(NodeKind kind);
// The walk or attack members of a node of that kind.
WalkNodeData& walk_data(BehaviourNode& node);
AttackNodeData& attack_data(BehaviourNode& node);

// The builders: each returns a new root whose only child is a sequence of the kind's leaves; the
// tool prefix [WalkNode, EquipToolNode] leads the sequence when `has_tool` is set.
BehaviourNode* make_buildbehaviour(bool has_tool);      // [prefix, Walk, Build]
BehaviourNode* make_craftbehaviour(bool has_tool);      // [prefix, Walk, SetRecipe, Craft]
BehaviourNode* make_sowbehaviour(bool has_tool);        // [prefix, Walk, Sow]
BehaviourNode* make_reapbehaviour(bool has_tool);       // [prefix, Walk, Reap]
BehaviourNode* make_gatherbehaviour(bool has_tool);     // [prefix, Walk, Gather]
BehaviourNode* make_woodcutbehaviour(bool has_tool);    // [prefix, Walk, WoodCut]
BehaviourNode* make_mineorebehaviour(bool has_tool);    // [prefix, Walk, MineOre]
BehaviourNode* make_haulbehaviour();                    // [Walk, ItemPickup, Walk, ItemDrop]
BehaviourNode* make_exchange_withdraw_behaviour();      // [Walk, ItemDrop]
BehaviourNode* make_huntbehaviour(bool has_tool);       // [prefix, Attack]
BehaviourNode* make_walkbehaviour();                    // a root with one WalkNode, no sequence
// Appends a WalkNode and an EquipToolNode to the parent when `has_tool` is set.
void append_tool_acquisition(BehaviourNode* parent, bool has_tool);

// A named tree entry of the process-wide list (name "Behaviour Tree", an empty SequenceNode as
// root); nothing reads the list.
struct BehaviourTree {
    std::string_view name;
    BehaviourNode* root = nullptr;
};
BehaviourTree& make_behaviour_tree();

// Frees the node and everything below it, children before their parent; null is ignored.
void destroy_behaviour(BehaviourNode* node);

// One evaluation of the node for the unit: the composites tick their children, the leaves move
// the unit or change the world. The unit's task is looked up once per call (`get_task` of its
// `taskid`); dt is the group's fixed step.
BehaviourReturnType update_node(Brimlet& unit, BehaviourNode& node, f32 dt);

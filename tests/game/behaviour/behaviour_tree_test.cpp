// The trees themselves: what each builder makes, how nodes start, how a tree is freed, and the
// rules of the root, the sequence and the selector.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

struct TreeDeleter {
    void operator()(BehaviourNode* node) const { destroy_behaviour(node); }
};
using Tree = std::unique_ptr<BehaviourNode, TreeDeleter>;

using K = NodeKind;

std::vector<NodeKind> kinds_of(const std::vector<BehaviourNode*>& nodes) {
    std::vector<NodeKind> kinds;
    for (const BehaviourNode* node : nodes) kinds.push_back(node->type);
    return kinds;
}

// Every node of the tree starts unresolved with SUCCESS and zero kind data, and only the
// composites have children.
void expect_fresh(const BehaviourNode& node) {
    SCOPED_TRACE(std::string(node_kind_name(node.type)));
    EXPECT_FALSE(node.hasresolved);
    EXPECT_EQ(node.result, BehaviourReturnType::SUCCESS);
    switch (node.type) {
        case K::WalkNode: {
            const WalkNodeData* walk = std::get_if<WalkNodeData>(&node.data);
            ASSERT_NE(walk, nullptr);
            EXPECT_FALSE(walk->hascalculatedpath);
            EXPECT_FALSE(walk->hastargetpos);
            break;
        }
        case K::AttackNode: {
            const AttackNodeData* attack = std::get_if<AttackNodeData>(&node.data);
            ASSERT_NE(attack, nullptr);
            EXPECT_FALSE(attack->hascalculatedpath);
            EXPECT_EQ(attack->repath_timer, 0.0f);
            EXPECT_EQ(attack->attack_timer, 0.0f);
            EXPECT_EQ(attack->last_target_tile, world_tile(0, 0));
            break;
        }
        default: EXPECT_TRUE(std::holds_alternative<std::monostate>(node.data));
    }
    if (node.type != K::BehaviourNode && node.type != K::SequenceNode) {
        EXPECT_TRUE(node.children.empty());
    }
    for (const BehaviourNode* child : node.children) expect_fresh(*child);
}

struct BuilderCase {
    const char* name;
    std::function<BehaviourNode*()> build;
    std::vector<NodeKind> sequence;  // the sequence's children in order
};

TEST(BehaviourTrees, EachBuilderMakesARootOverOneSequenceOfItsKindsLeaves) {
    const std::vector<NodeKind> tool = {K::WalkNode, K::EquipToolNode};
    auto with_tool = [&](std::vector<NodeKind> rest) {
        rest.insert(rest.begin(), tool.begin(), tool.end());
        return rest;
    };
    const std::vector<BuilderCase> cases = {
        {"build", [] { return make_buildbehaviour(false); }, {K::WalkNode, K::BuildNode}},
        {"build+tool", [] { return make_buildbehaviour(true); }, with_tool({K::WalkNode, K::BuildNode})},
        {"craft", [] { return make_craftbehaviour(false); }, {K::WalkNode, K::SetRecipeNode, K::CraftNode}},
        {"craft+tool", [] { return make_craftbehaviour(true); },
         with_tool({K::WalkNode, K::SetRecipeNode, K::CraftNode})},
        {"sow", [] { return make_sowbehaviour(false); }, {K::WalkNode, K::SowNode}},
        {"sow+tool", [] { return make_sowbehaviour(true); }, with_tool({K::WalkNode, K::SowNode})},
        {"reap", [] { return make_reapbehaviour(false); }, {K::WalkNode, K::ReapNode}},
        {"reap+tool", [] { return make_reapbehaviour(true); }, with_tool({K::WalkNode, K::ReapNode})},
        {"gather", [] { return make_gatherbehaviour(false); }, {K::WalkNode, K::GatherNode}},
        {"gather+tool", [] { return make_gatherbehaviour(true); }, with_tool({K::WalkNode, K::GatherNode})},
        {"woodcut", [] { return make_woodcutbehaviour(false); }, {K::WalkNode, K::WoodCutNode}},
        {"woodcut+tool", [] { return make_woodcutbehaviour(true); }, with_tool({K::WalkNode, K::WoodCutNode})},
        {"mineore", [] { return make_mineorebehaviour(false); }, {K::WalkNode, K::MineOreNode}},
        {"mineore+tool", [] { return make_mineorebehaviour(true); }, with_tool({K::WalkNode, K::MineOreNode})},
        {"haul", [] { return make_haulbehaviour(); },
         {K::WalkNode, K::ItemPickupNode, K::WalkNode, K::ItemDropNode}},
        {"withdraw", [] { return make_exchange_withdraw_behaviour(); }, {K::WalkNode, K::ItemDropNode}},
        {"hunt", [] { return make_huntbehaviour(false); }, {K::AttackNode}},
        {"hunt+tool", [] { return make_huntbehaviour(true); }, with_tool({K::AttackNode})},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tree root(c.build());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->type, K::BehaviourNode);
        ASSERT_EQ(root->children.size(), 1u);
        const BehaviourNode& sequence = *root->children[0];
        EXPECT_EQ(sequence.type, K::SequenceNode);
        EXPECT_EQ(kinds_of(sequence.children), c.sequence);
        expect_fresh(*root);
        // Each leaf is its own record (the haul's two walks keep separate progress).
        for (size_t i = 0; i < sequence.children.size(); ++i)
            for (size_t j = i + 1; j < sequence.children.size(); ++j)
                EXPECT_NE(sequence.children[i], sequence.children[j]);
    }

    // The walk tree has no sequence.
    Tree walk(make_walkbehaviour());
    EXPECT_EQ(walk->type, K::BehaviourNode);
    EXPECT_EQ(kinds_of(walk->children), std::vector<NodeKind>{K::WalkNode});
    expect_fresh(*walk);
}

TEST(BehaviourTrees, ToolAcquisitionAppendsOnlyWithATool) {
    Tree parent(new_behaviour_node(K::SequenceNode));
    parent->children.push_back(new_behaviour_node(K::BuildNode));
    BehaviourNode* build = parent->children[0];

    append_tool_acquisition(parent.get(), false);
    ASSERT_EQ(parent->children.size(), 1u);
    EXPECT_EQ(parent->children[0], build);

    append_tool_acquisition(parent.get(), true);
    EXPECT_EQ(kinds_of(parent->children), (std::vector<NodeKind>{K::BuildNode, K::WalkNode, K::EquipToolNode}));
    EXPECT_EQ(parent->children[0], build);
}

TEST(BehaviourTrees, NamedTreeEntriesStayWhereTheyWereMade) {
    BehaviourTree& first = make_behaviour_tree();
    BehaviourNode* first_root = first.root;
    BehaviourTree& second = make_behaviour_tree();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(first.root, first_root);
    for (BehaviourTree* entry : {&first, &second}) {
        EXPECT_EQ(entry->name, "Behaviour Tree");
        ASSERT_NE(entry->root, nullptr);
        EXPECT_EQ(entry->root->type, K::SequenceNode);
        EXPECT_TRUE(entry->root->children.empty());
    }
    EXPECT_NE(first.root, second.root);
}

// ---------------------------------------------------------------------------------------------
// Composites

// A hand-built node: its kind, its children and, for a node its parent already resolved, the
// stored result.
struct Shape {
    NodeKind kind;
    std::vector<Shape> children = {};
    char resolved = '.';  // '.' unresolved, else the stored result: 'S', 'F', 'R'
};

BehaviourReturnType result_of(char mark) {
    return mark == 'F' ? BehaviourReturnType::FAILURE
                       : mark == 'R' ? BehaviourReturnType::RUNNING : BehaviourReturnType::SUCCESS;
}

BehaviourNode* build_shape(const Shape& shape) {
    BehaviourNode* node = new_behaviour_node(shape.kind);
    if (shape.resolved != '.') {
        node->hasresolved = true;
        node->result = result_of(shape.resolved);
    }
    for (const Shape& child : shape.children) node->children.push_back(build_shape(child));
    return node;
}

// The resolution marks of the tree in pre-order, one per node: '.' unresolved, else the stored
// result; a walk that planned a path adds 'p'.
void marks(const BehaviourNode& node, std::string& out) {
    if (!node.hasresolved)
        out += '.';
    else
        out += node.result == BehaviourReturnType::SUCCESS ? 'S' : node.result == BehaviourReturnType::FAILURE ? 'F' : 'R';
    if (node.type == K::WalkNode && std::get<WalkNodeData>(node.data).hascalculatedpath) out += 'p';
    for (const BehaviourNode* child : node.children) marks(*child, out);
}

struct CompositeCase {
    const char* name;
    Shape tree;
    bool far_target;  // the walks lead to a tile two east of the unit (RUNNING), else its own tile
    BehaviourReturnType expected;
    const char* after;  // marks() of the tree after one tick
};

using Composites = BehaviourWorld;

// The leaves are cheap and fixed: a walk to the unit's own tile succeeds, a walk to a tile
// two east is RUNNING, a HaulNode fails.
TEST_F(Composites, OneTickOfEachRule) {
    using R = BehaviourReturnType;
    const Shape walk{K::WalkNode};
    const Shape haul{K::HaulNode};
    const std::vector<CompositeCase> cases = {
        {"empty sequence", {K::SequenceNode}, false, R::SUCCESS, "."},
        {"empty selector", {K::SelectorNode}, false, R::FAILURE, "."},
        {"childless root", {K::BehaviourNode}, false, R::FAILURE, "."},
        {"haul node", haul, false, R::FAILURE, "."},
        {"unknown kind", {NodeKind(200)}, false, R::FAILURE, "."},
        // The root ticks its first child only and never marks it.
        {"root ticks the first child", {K::BehaviourNode, {walk, haul}}, false, R::SUCCESS, "..."},
        {"root passes a failure up", {K::BehaviourNode, {haul, walk}}, true, R::FAILURE, "..."},
        // A resolved first child answers with its stored result; nothing below it is ticked.
        {"root keeps a stored failure", {K::BehaviourNode, {{K::SequenceNode, {walk}, 'F'}}}, false, R::FAILURE,
         ".F."},
        {"root keeps a stored success", {K::BehaviourNode, {{K::SequenceNode, {haul}, 'S'}}}, false, R::SUCCESS,
         ".S."},
        {"root keeps a stored running", {K::BehaviourNode, {{K::SequenceNode, {walk}, 'R'}}}, false, R::RUNNING,
         ".R."},
        // A success lets the next child run in the same tick.
        {"sequence runs on after a success", {K::SequenceNode, {walk, walk, haul, walk}}, false, R::FAILURE,
         ".SSF."},
        {"sequence of successes", {K::SequenceNode, {walk, walk}}, false, R::SUCCESS, ".SS"},
        {"sequence waits on a running child", {K::SequenceNode, {walk, haul}}, true, R::RUNNING, "..p."},
        {"sequence skips resolved successes", {K::SequenceNode, {{K::HaulNode, {}, 'S'}, walk}}, false, R::SUCCESS,
         ".SS"},
        {"sequence stops at a stored failure", {K::SequenceNode, {{K::WalkNode, {}, 'F'}, walk}}, false, R::FAILURE,
         ".F."},
        {"selector runs on after a failure", {K::SelectorNode, {haul, haul, walk, haul}}, false, R::SUCCESS,
         ".FFS."},
        {"selector of failures", {K::SelectorNode, {haul, haul}}, false, R::FAILURE, ".FF"},
        {"selector waits on a running child", {K::SelectorNode, {haul, walk, haul}}, true, R::RUNNING, ".F.p."},
        {"selector keeps a stored success", {K::SelectorNode, {{K::HaulNode, {}, 'S'}, haul}}, false, R::SUCCESS,
         ".S."},
        {"selector skips stored failures", {K::SelectorNode, {{K::WalkNode, {}, 'F'}, walk}}, false, R::SUCCESS,
         ".FS"},
    };
    const world_tile home(2, 2);
    Brimlet* unit = place_unit(10, home);
    ASSERT_NE(unit, nullptr);
    HuntTask* task = queue_root<HuntTask>(home);  // a hunt's walk keeps the target it finds
    ASSERT_NE(task, nullptr);
    assign(task, unit);
    for (const CompositeCase& c : cases) {
        SCOPED_TRACE(c.name);
        unit->p = tile_centre(home);
        unit->v = unit->a = v2(0.0f, 0.0f);
        unit->path.clear();
        unit->target_p = c.far_target ? tile_centre({4, 2}) : tile_centre(home);
        Tree tree(build_shape(c.tree));
        EXPECT_EQ(update_node(*unit, *tree, STEP), c.expected);
        std::string after;
        marks(*tree, after);
        EXPECT_EQ(after, c.after);
    }
}

}  // namespace
}  // namespace behaviour_tests

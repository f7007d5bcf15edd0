// The order-book heap: its edge cases, and random operations against the plain form (a tree
// with linear membership scans and the same sifts), which must leave equal trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/heap.h"

namespace {

struct Level {
    s64 price = 0;
    u32 heap_position = 0;
};

bool higher(const Level* a, const Level* b) { return a->price > b->price; }
bool lower(const Level* a, const Level* b) { return a->price < b->price; }

using MaxHeap = Heap<Level, higher>;
using MinHeap = Heap<Level, lower>;

// The plain form: the same array, sifts and tie-breaks, with membership found by scanning.
template <auto Compare>
struct PlainHeap {
    std::vector<Level*> tree;

    void sift_up(u32 i) {
        while (i > 0) {
            u32 q = (i - 1) / 2;
            if (!Compare(tree[i], tree[q])) return;
            std::swap(tree[i], tree[q]);
            i = q;
        }
    }
    void sift_down(u32 i) {
        for (;;) {
            u32 best = i, l = 2 * i + 1, r = 2 * i + 2;
            if (l < tree.size() && Compare(tree[l], tree[best])) best = l;
            if (r < tree.size() && Compare(tree[r], tree[best])) best = r;
            if (best == i) return;
            std::swap(tree[i], tree[best]);
            i = best;
        }
    }
    bool insert(Level* p) {
        if (std::find(tree.begin(), tree.end(), p) != tree.end()) return false;
        tree.push_back(p);
        sift_up(u32(tree.size() - 1));
        return true;
    }
    Level* extract() {
        if (tree.empty()) return nullptr;
        Level* top = tree[0];
        Level* last = tree.back();
        tree.pop_back();
        if (!tree.empty()) {
            tree[0] = last;
            sift_down(0);
        }
        return top;
    }
    bool remove(Level* p) {
        auto it = std::find(tree.begin(), tree.end(), p);
        if (it == tree.end()) return false;
        u32 at = u32(it - tree.begin());
        Level* last = tree.back();
        tree.pop_back();
        if (at == tree.size()) return true;
        tree[at] = last;
        sift_up(at);
        sift_down(u32(std::find(tree.begin(), tree.end(), last) - tree.begin()));
        return true;
    }
};

template <class H>
bool holds_invariant(const H& heap, bool (*compare)(const Level*, const Level*)) {
    for (u32 i = 1; i < heap.tree.size(); ++i)
        if (compare(heap.tree[i], heap.tree[heap_parent(i)])) return false;
    for (u32 i = 0; i < heap.tree.size(); ++i)
        if (heap.tree[i]->heap_position != i) return false;
    return true;
}

std::vector<s64> prices(const std::vector<Level*>& tree) {
    std::vector<s64> out;
    for (const Level* level : tree) out.push_back(level->price);
    return out;
}

TEST(Heap, TopIsTheBestPriceOfEachSide) {
    Level a{5}, b{9}, c{7};
    MaxHeap bids;
    MinHeap asks;
    for (Level* level : {&a, &b, &c}) ASSERT_TRUE(heap_insert(bids, level));
    EXPECT_EQ(heap_peek(bids).p->price, 9);
    Level d{5}, e{9}, f{7};
    for (Level* level : {&d, &e, &f}) ASSERT_TRUE(heap_insert(asks, level));
    EXPECT_EQ(heap_peek(asks).p->price, 5);
}

TEST(Heap, EmptyAndSingleAndDuplicates) {
    MaxHeap heap;
    EXPECT_FALSE(heap_peek(heap).found);
    EXPECT_EQ(heap_peek(heap).p, nullptr);
    HeapLookup<Level> none = heap_extract(heap);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.p, nullptr);

    Level only{3}, stranger{4};
    ASSERT_TRUE(heap_insert(heap, &only));
    EXPECT_FALSE(heap_insert(heap, &only));
    EXPECT_EQ(heap.tree.size(), 1u);
    EXPECT_FALSE(heap_remove(heap, &stranger));
    // A stranger whose recorded position happens to name an occupied slot is still a stranger.
    stranger.heap_position = 0;
    EXPECT_FALSE(heap_remove(heap, &stranger));
    HeapLookup<Level> top = heap_extract(heap);
    EXPECT_TRUE(top.found);
    EXPECT_EQ(top.p, &only);
    EXPECT_TRUE(heap.tree.empty());
    EXPECT_FALSE(heap_remove(heap, &only));
}

TEST(Heap, RemoveMovesTheReplacementUpOrDown) {
    // Max heap laid out as [100, 50, 90, 10, 20, 80, 85]: removing 10 (a leaf of the left side)
    // brings 85 into the left side, above its new parent 50, so it moves up; removing the top
    // brings the last element (80) there, worse than a child, so it moves down.
    std::vector<std::unique_ptr<Level>> levels;
    MaxHeap heap;
    for (s64 price : {100, 50, 90, 10, 20, 80, 85}) {
        levels.push_back(std::make_unique<Level>(Level{price}));
        ASSERT_TRUE(heap_insert(heap, levels.back().get()));
    }
    ASSERT_EQ(prices(heap.tree), (std::vector<s64>{100, 50, 90, 10, 20, 80, 85}));
    ASSERT_TRUE(heap_remove(heap, levels[3].get()));
    EXPECT_EQ(prices(heap.tree), (std::vector<s64>{100, 85, 90, 50, 20, 80}));
    EXPECT_TRUE(holds_invariant(heap, higher));
    ASSERT_TRUE(heap_remove(heap, levels[0].get()));
    EXPECT_EQ(prices(heap.tree), (std::vector<s64>{90, 85, 80, 50, 20}));
    EXPECT_TRUE(holds_invariant(heap, higher));
    // The last element only shortens the tree.
    ASSERT_TRUE(heap_remove(heap, heap.tree.back()));
    EXPECT_EQ(prices(heap.tree), (std::vector<s64>{90, 85, 80, 50}));
}

TEST(Heap, EqualPricesKeepTheirPlaces) {
    Level top{9}, first{5}, second{5}, low{1};
    MaxHeap heap;
    for (Level* level : {&top, &first, &second, &low}) ASSERT_TRUE(heap_insert(heap, level));
    // The second 5 did not pass the first: equal to its parent, it stays below.
    ASSERT_EQ(heap.tree, (std::vector<Level*>{&top, &first, &second, &low}));
    // 1 comes to the top with two equal, better children: the left one moves up.
    EXPECT_EQ(heap_extract(heap).p, &top);
    EXPECT_EQ(heap.tree, (std::vector<Level*>{&first, &low, &second}));
}

TEST(Heap, RandomOperationsLeaveTheTreeOfThePlainForm) {
    for (u32 seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        std::vector<std::unique_ptr<Level>> pool;
        std::vector<std::unique_ptr<Level>> plain_pool;
        for (int i = 0; i < 200; ++i) {
            // Few distinct prices, so that equal prices meet and the tie-breaks decide.
            s64 price = s64(random() % 40);
            pool.push_back(std::make_unique<Level>(Level{price}));
            plain_pool.push_back(std::make_unique<Level>(Level{price}));
        }
        MinHeap heap;
        PlainHeap<lower> plain;
        for (int op = 0; op < 5000; ++op) {
            u32 which = u32(random() % pool.size());
            switch (random() % 4) {
                case 0:
                case 1:
                    ASSERT_EQ(heap_insert(heap, pool[which].get()), plain.insert(plain_pool[which].get()));
                    break;
                case 2: {
                    HeapLookup<Level> top = heap_extract(heap);
                    Level* plain_top = plain.extract();
                    ASSERT_EQ(top.found, plain_top != nullptr);
                    if (top.found) {
                        ASSERT_EQ(top.p->price, plain_top->price);
                    }
                    break;
                }
                default:
                    ASSERT_EQ(heap_remove(heap, pool[which].get()), plain.remove(plain_pool[which].get()));
            }
            // Equal trees: the same element (by its index in the pools) at every position.
            ASSERT_EQ(heap.tree.size(), plain.tree.size());
            for (size_t i = 0; i < heap.tree.size(); ++i) {
                size_t a = size_t(std::find_if(pool.begin(), pool.end(),
                                               [&](auto& p) { return p.get() == heap.tree[i]; }) -
                                  pool.begin());
                size_t b = size_t(std::find_if(plain_pool.begin(), plain_pool.end(),
                                               [&](auto& p) { return p.get() == plain.tree[i]; }) -
                                  plain_pool.begin());
                ASSERT_EQ(a, b) << "seed " << seed << " op " << op << " position " << i;
            }
            ASSERT_TRUE(holds_invariant(heap, lower));
        }
    }
}

}  // namespace

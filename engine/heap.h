// A binary heap of pointers, ordered by a compare procedure that is part of the heap's type.
//
// `Compare(a, b)` is true when a must sit above b; it must be strict, so equal elements never
// change places. The tree is one growable array, `tree[0]` the top; it is never shrunk.
// Positions are 32-bit: the children of i are 2i + 1 and 2i + 2, the parent of i > 0 is
// (i - 1) / 2.
//
// Every element records its own position in the tree (`u32 heap_position`, which the heap
// alone writes), so membership, insertion and removal need no scan of the tree. An element
// belongs to at most one heap at a time; the heap never owns or frees what it points at.
//
// Tie-breaks, from the strict compare: an element equal to its parent stays below it; a child
// equal to the element it would replace does not move; when both children beat the element
// and equal each other, the left child moves up.
//
// No lock: the owner of a heap guards it.
#pragma once

#include <vector>

#include "engine/types.h"

inline constexpr u32 heap_left(u32 i) { return 2 * i + 1; }
inline constexpr u32 heap_right(u32 i) { return 2 * i + 2; }
inline constexpr u32 heap_parent(u32 i) { return (i - 1) / 2; }

template <class T>
struct HeapLookup {
    T* p = nullptr;
    bool found = false;
};

template <class T, auto Compare>
class Heap {
public:
    std::vector<T*> tree;

    u32 count() const { return static_cast<u32>(tree.size()); }
    bool contains(const T* p) const {
        return p && p->heap_position < tree.size() && tree[p->heap_position] == p;
    }

    // Adds p; false, with no change, when p is already in the tree.
    bool insert(T* p) {
        if (contains(p)) return false;
        tree.push_back(p);
        p->heap_position = count() - 1;
        sift_up(p->heap_position);
        return true;
    }

    // Removes and answers the top; nothing found for an empty heap.
    HeapLookup<T> extract() {
        if (tree.empty()) return {};
        T* top = tree[0];
        T* last = tree.back();
        tree.pop_back();
        if (!tree.empty()) {
            place(0, last);
            sift_down(0);
        }
        return {top, true};
    }

    // Removes p from wherever it sits; false, with no change, when p is not in the tree.
    bool remove(T* p) {
        if (!contains(p)) return false;
        u32 at = p->heap_position;
        T* last = tree.back();
        tree.pop_back();
        if (last == p) return true;
        place(at, last);
        sift_up(at);
        sift_down(last->heap_position);
        return true;
    }

    HeapLookup<T> peek() const {
        if (tree.empty()) return {};
        return {tree[0], true};
    }

private:
    void place(u32 at, T* p) {
        tree[at] = p;
        p->heap_position = at;
    }
    void swap_positions(u32 a, u32 b) {
        T* pa = tree[a];
        place(a, tree[b]);
        place(b, pa);
    }
    void sift_up(u32 i) {
        while (i > 0) {
            u32 q = heap_parent(i);
            if (!Compare(tree[i], tree[q])) return;
            swap_positions(i, q);
            i = q;
        }
    }
    void sift_down(u32 i) {
        for (;;) {
            u32 best = i;
            u32 left = heap_left(i), right = heap_right(i);
            if (left < count() && Compare(tree[left], tree[best])) best = left;
            if (right < count() && Compare(tree[right], tree[best])) best = right;
            if (best == i) return;
            swap_positions(i, best);
            i = best;
        }
    }
};

template <class T, auto C>
bool heap_insert(Heap<T, C>& heap, T* p) {
    return heap.insert(p);
}
template <class T, auto C>
HeapLookup<T> heap_extract(Heap<T, C>& heap) {
    return heap.extract();
}
template <class T, auto C>
bool heap_remove(Heap<T, C>& heap, T* p) {
    return heap.remove(p);
}
template <class T, auto C>
HeapLookup<T> heap_peek(const Heap<T, C>& heap) {
    return heap.peek();
}

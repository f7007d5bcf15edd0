// Bucket arrays: records stored in place in fixed buckets of N slots, so a stored record never
// moves. A pointer to a record stays valid until that record is removed or the array is reset;
// other records coming and going never touch it.
//
// Each bucket keeps an occupied flag per slot, its number of occupied slots, the lowest slot
// that may be free and its index among all buckets. Adding takes the lowest free slot of the
// lowest-indexed bucket that has room and creates a bucket only when none has; removing frees
// the slot for reuse (the record is destroyed in place); buckets are released only by a reset.
// Iteration visits the buckets in creation order and, in each, the occupied slots from 0 to
// N - 1: "the first record with some property" always means the first in this order.
//
// The element type may be incomplete where the array is declared; it must be complete wherever
// records are added, visited, removed or destroyed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "engine/assert.h"
#include "engine/types.h"

// Names one slot of a bucket array.
struct BucketLocator {
    u32 bucket = 0;
    s32 slot = 0;
};

template <class T, size_t N>
class BucketArray {
    static_assert(N > 0 && N < 0x7fffffff);

public:
    struct Bucket;

    template <class R>
    struct Added {
        R* record;
        BucketLocator locator;
    };

    BucketArray() = default;
    ~BucketArray() { reset(); }
    BucketArray(const BucketArray&) = delete;
    BucketArray& operator=(const BucketArray&) = delete;
    BucketArray(BucketArray&& other) noexcept { swap(other); }
    BucketArray& operator=(BucketArray&& other) noexcept {
        if (this != &other) {
            reset();
            swap(other);
        }
        return *this;
    }

    // The number of occupied slots.
    s64 count() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t bucket_count() const { return buckets_.size(); }

    // Copies the record into the lowest free slot of the first bucket with room.
    Added<T> add(const T& record) { return emplace(record); }

    template <class... Args>
    Added<T> emplace(Args&&... args) {
        Bucket* bucket = bucket_with_room();
        s32 slot = bucket->lowest_maybe_free;
        while (bucket->occupied[slot]) ++slot;
        T* record = ::new (static_cast<void*>(bucket->slot_bytes(slot))) T(std::forward<Args>(args)...);
        bucket->occupied[slot] = true;
        bucket->lowest_maybe_free = slot + 1;
        ++bucket->count;
        ++count_;
        if (bucket->count == s32(N)) {
            auto at = std::find(with_room_.begin(), with_room_.end(), bucket->index);
            if (at != with_room_.end()) with_room_.erase(at);
        }
        return {record, BucketLocator{bucket->index, slot}};
    }

    // Destroys the record in the slot and frees the slot. Removing a slot that holds no record
    // is a broken invariant.
    void remove(BucketLocator at) {
        BRIM_ASSERT(at.bucket < buckets_.size() && at.slot >= 0 && at.slot < s32(N),
                    "bucket array: remove of bucket % slot % out of range", at.bucket, at.slot);
        Bucket* bucket = buckets_[at.bucket];
        BRIM_ASSERT(bucket->occupied[at.slot], "bucket array: remove of free slot % in bucket %", at.slot,
                    at.bucket);
        bucket->record(at.slot)->~T();
        bucket->occupied[at.slot] = false;
        if (at.slot < bucket->lowest_maybe_free) bucket->lowest_maybe_free = at.slot;
        if (bucket->count == s32(N)) {
            with_room_.insert(std::lower_bound(with_room_.begin(), with_room_.end(), bucket->index), bucket->index);
        }
        --bucket->count;
        --count_;
    }

    // The slot that holds a record of this array; false for any other address.
    bool locate(const T* record, BucketLocator& out) const {
        auto address = reinterpret_cast<uintptr_t>(record);
        for (const Bucket* bucket : buckets_) {
            auto first = reinterpret_cast<uintptr_t>(bucket->slots[0]);
            if (address < first || address >= first + N * sizeof(T)) continue;
            size_t offset = size_t(address - first);
            if (offset % sizeof(T) != 0) return false;
            s32 slot = s32(offset / sizeof(T));
            if (!bucket->occupied[slot]) return false;
            out = BucketLocator{bucket->index, slot};
            return true;
        }
        return false;
    }

    // The record in an occupied slot, or null.
    T* at(BucketLocator at) const {
        if (at.bucket >= buckets_.size() || at.slot < 0 || at.slot >= s32(N)) return nullptr;
        Bucket* bucket = buckets_[at.bucket];
        return bucket->occupied[at.slot] ? bucket->record(at.slot) : nullptr;
    }

    // Destroys every record and releases every bucket.
    void reset() {
        for (Bucket* bucket : buckets_) {
            for (size_t i = 0; i < N; ++i)
                if (bucket->occupied[i]) bucket->record(s32(i))->~T();
            delete bucket;
        }
        buckets_.clear();
        with_room_.clear();
        count_ = 0;
    }

    // Calls f(record) for each record in iteration order.
    template <class F>
    void for_each(F&& f) const {
        for (Bucket* bucket : buckets_)
            for (size_t i = 0; i < N; ++i)
                if (bucket->occupied[i]) f(*bucket->record(s32(i)));
    }

    // The first record in iteration order for which pred holds, or null; its slot in `where`.
    template <class P>
    T* find_first(P&& pred, BucketLocator* where = nullptr) const {
        for (Bucket* bucket : buckets_)
            for (size_t i = 0; i < N; ++i)
                if (bucket->occupied[i] && pred(*bucket->record(s32(i)))) {
                    if (where) *where = BucketLocator{bucket->index, s32(i)};
                    return bucket->record(s32(i));
                }
        return nullptr;
    }

    class iterator {
    public:
        iterator(const BucketArray* array, size_t bucket, size_t slot) : array_(array), bucket_(bucket), slot_(slot) {
            settle();
        }
        T& operator*() const { return *array_->buckets_[bucket_]->record(s32(slot_)); }
        T* operator->() const { return array_->buckets_[bucket_]->record(s32(slot_)); }
        BucketLocator locator() const { return BucketLocator{u32(bucket_), s32(slot_)}; }
        iterator& operator++() {
            ++slot_;
            settle();
            return *this;
        }
        bool operator==(const iterator& other) const { return bucket_ == other.bucket_ && slot_ == other.slot_; }

    private:
        void settle() {
            while (bucket_ < array_->buckets_.size()) {
                while (slot_ < N && !array_->buckets_[bucket_]->occupied[slot_]) ++slot_;
                if (slot_ < N) return;
                ++bucket_;
                slot_ = 0;
            }
            slot_ = 0;
        }
        const BucketArray* array_;
        size_t bucket_;
        size_t slot_;
    };

    iterator begin() const { return iterator(this, 0, 0); }
    iterator end() const { return iterator(this, buckets_.size(), 0); }

    struct Bucket {
        alignas(T) unsigned char slots[N][sizeof(T)];
        bool occupied[N] = {};
        s32 count = 0;
        s32 lowest_maybe_free = 0;
        u32 index = 0;

        unsigned char* slot_bytes(s32 slot) { return slots[slot]; }
        T* record(s32 slot) { return std::launder(reinterpret_cast<T*>(slots[slot])); }
    };

private:
    Bucket* bucket_with_room() {
        if (!with_room_.empty()) return buckets_[with_room_.front()];
        Bucket* bucket = new Bucket();
        bucket->index = u32(buckets_.size());
        buckets_.push_back(bucket);
        with_room_.push_back(bucket->index);  // the highest index: the list stays sorted
        return bucket;
    }

    void swap(BucketArray& other) noexcept {
        std::swap(count_, other.count_);
        buckets_.swap(other.buckets_);
        with_room_.swap(other.with_room_);
    }

    s64 count_ = 0;
    std::vector<Bucket*> buckets_;  // every bucket, in creation order
    std::vector<u32> with_room_;    // indexes of the buckets that have a free slot, ascending
};

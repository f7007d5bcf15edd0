// Helpers shared by the wire tests: a temporary storage for the test thread, byte strings,
// Packets over bytes, and the element sequence of a record as the codec plans it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/packet_codec.h"
#include "engine/temp_storage.h"

namespace wire_test {

using Bytes = std::vector<u8>;

// Gives the test thread a temporary storage of its own for the test's lifetime.
class TempStorageScope {
public:
    explicit TempStorageScope(s64 size = 1 << 16) {
        temporary_storage_init(storage_, size);
        saved_ = context.temporary_storage;
        context.temporary_storage = &storage_;
    }
    ~TempStorageScope() {
        context.temporary_storage = saved_;
        temporary_storage_free(storage_);
    }
    TempStorageScope(const TempStorageScope&) = delete;
    TempStorageScope& operator=(const TempStorageScope&) = delete;

    const TemporaryStorage& storage() const { return storage_; }

private:
    TemporaryStorage storage_;
    TemporaryStorage* saved_ = nullptr;
};

inline Bytes bytes_of(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

template <class T>
Bytes encode(const T& value) {
    Packet packet;
    packet_write(packet, value);
    return bytes_of(packet);
}

inline Packet reader_over(const Bytes& bytes, size_t length) {
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(length));
    return packet;
}
inline Packet reader_over(const Bytes& bytes) { return reader_over(bytes, bytes.size()); }

inline std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

template <class T>
Bytes raw_bytes(const T& value) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The elements a record's reader takes one bounded read at a time, in order: "C" for a class
// byte, "S" for a string, "A" for a dynamic array, the byte count for a run.
template <class R>
std::string wire_elements() {
    using W = wire_detail::RecordWire<R>;
    std::string text;
    for (size_t i = 0; i < W::leaf_count; ++i) {
        if (!W::plans[i].starts_element) continue;
        if (!text.empty()) text += ' ';
        switch (W::leaves[i].kind) {
            case wire_detail::LeafKind::CLASS_BYTE:
                text += 'C';
                break;
            case wire_detail::LeafKind::STRING:
                text += 'S';
                break;
            case wire_detail::LeafKind::ARRAY:
                text += 'A';
                break;
            default:
                text += std::to_string(W::plans[i].element_size);
        }
    }
    return text;
}

// Offsets in the encoding at which the elements of a record without strings and arrays begin,
// and its size as a last entry.
template <class R>
std::vector<size_t> element_starts() {
    using W = wire_detail::RecordWire<R>;
    static_assert(!W::has_variable);
    std::vector<size_t> starts;
    for (size_t i = 0; i < W::leaf_count; ++i)
        if (W::plans[i].starts_element) starts.push_back(W::plans[i].segment_offset);
    starts.push_back(W::min_size);
    return starts;
}

// The truncation contract of a record without strings and arrays: cut at every length short of
// the whole, a read of `full` into a copy of `other` fails with the cursor on the first element
// that does not fit, the elements before it hold `full`'s values and everything from it on keeps
// `other`'s. The two records must differ in every element for the check to see anything.
template <class R>
void check_truncations(const R& full, const R& other) {
    const Bytes a = encode(full), b = encode(other);
    ASSERT_EQ(a.size(), b.size());
    const std::vector<size_t> starts = element_starts<R>();
    for (size_t cut = 0; cut < a.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        size_t kept = 0;
        for (size_t start : starts)
            if (start <= cut) kept = start;
        R record = other;
        Packet packet = reader_over(a, cut);
        EXPECT_FALSE(packet_read(packet, &record));
        EXPECT_TRUE(packet.failed);
        EXPECT_EQ(packet.cursor, s64(kept));
        Bytes expected(a.begin(), a.begin() + s64(kept));
        expected.insert(expected.end(), b.begin() + s64(kept), b.end());
        EXPECT_EQ(hex(encode(record)), hex(expected));
    }
}

}  // namespace wire_test

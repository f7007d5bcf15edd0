/*
 * Validates a byte string in one forward pass, where each lead byte fixes the sequence length and
 * the range allowed for the byte after it; empty text passes.
 */
#include "engine/utf8.h"

bool utf8_well_formed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The range of the first continuation byte excludes overlong forms, surrogates and
        // code points past U+10FFFF; the others are plain continuation bytes.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 9F BF would encode U+07FF, which fits in two bytes, so it is refused here.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Catches stray continuation bytes, C0 and C1, and F5 upwards.
            return false;
        }
        // Must precede the reads below, which would otherwise run past the end.
        if (i + length > size) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        i += length;
    }
    return true;
}

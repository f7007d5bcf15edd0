/*
 * Appends substituted text and numbers to the output string for the `%` formatter.
 */
#include "engine/format.h"

#include <cmath>
#include <cstdio>

void FormatOut::text(std::string_view t) {
    if (!escape) {
        s.append(t);
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    // Start of the bytes not yet copied. For "a", newline, "b", the newline flushes "a", adds \x0A
    // and moves run to 2; the final append copies "b".
    size_t run = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x20 && c != 0x7F) continue;
        s.append(t.substr(run, i - run));
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        s.append(esc, 4);
        run = i + 1;
    }
    s.append(t.substr(run));
}

void append_float_text(std::string& out, f64 v) {
    if (std::isnan(v)) {
        out.append("nan");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    // The largest f64 has 309 digits before the point, so with sign, point and six decimals it
    // fits.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    if (n <= 0 || n >= int(sizeof buf)) {
        out.append("0");
        return;
    }
    std::string_view t(buf, size_t(n));
    if (t.find('.') != std::string_view::npos) {
        while (t.back() == '0') t.remove_suffix(1);
        if (t.back() == '.') t.remove_suffix(1);
    }
    // -0.0000001 prints as "-0.000000", which the trimming leaves as "-0".
    if (t == "-0") t = "0";
    out.append(t);
}

std::string float_text(f64 v) {
    std::string s;
    append_float_text(s, v);
    return s;
}

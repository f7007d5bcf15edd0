// The `%` formatter: every `%` in a format text takes the next argument. A `%` left without an
// argument stays as it is, and arguments left without a `%` are dropped.
//
// Log lines escape the bytes of substituted text below 0x20 and 0x7F as \xNN, so that a name
// sent by a client cannot forge a line; the format text itself is copied unchanged. Other
// texts (SQL, file contents) are built without escaping.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/types.h"

struct FormatOut {
    std::string& s;
    bool escape = false;

    void raw(std::string_view t) { s.append(t); }
    void text(std::string_view t);
};

// Fixed-point decimal rounded to six digits after the point, trailing zeros and a bare point
// removed, never an exponent: 32.0 -> "32", 0.1234567 -> "0.123457", -0.0 -> "0".
// NaN and the infinities give "nan", "inf" and "-inf".
void append_float_text(std::string& out, f64 v);
std::string float_text(f64 v);

template <class T>
void format_one(FormatOut& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out.raw(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char>) {
        out.text(std::string_view(&v, 1));
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.raw(std::string_view(buf, size_t(r.ptr - buf)));
    } else if constexpr (std::is_floating_point_v<T>) {
        append_float_text(out.s, f64(v));
    } else if constexpr (std::is_enum_v<T>) {
        format_one(out, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (is_distinct_id_v<T>) {
        format_one(out, v.value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out.text(std::string_view(v));
    } else if constexpr (std::is_pointer_v<T>) {
        if (v == nullptr) {
            out.raw("null");
        } else {
            char buf[24] = "0x";
            auto r = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<uintptr_t>(v), 16);
            out.raw(std::string_view(buf, size_t(r.ptr - buf)));
        }
    } else {
        format_arg(out, v);  // found by argument-dependent lookup beside the type
    }
}

namespace format_detail {
inline void format_rest(FormatOut& out, std::string_view fmt) { out.raw(fmt); }

template <class First, class... Rest>
void format_rest(FormatOut& out, std::string_view fmt, const First& first, const Rest&... rest) {
    size_t at = fmt.find('%');
    if (at == std::string_view::npos) {
        out.raw(fmt);
        return;
    }
    out.raw(fmt.substr(0, at));
    format_one(out, first);
    format_rest(out, fmt.substr(at + 1), rest...);
}
}  // namespace format_detail

template <class... Args>
void format_append(std::string& s, std::string_view fmt, const Args&... args) {
    FormatOut out{s, false};
    format_detail::format_rest(out, fmt, args...);
}

template <class... Args>
void format_append_escaped(std::string& s, std::string_view fmt, const Args&... args) {
    FormatOut out{s, true};
    format_detail::format_rest(out, fmt, args...);
}

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string s;
    format_append(s, fmt, args...);
    return s;
}

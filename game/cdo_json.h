// JSON texts of records, driven by their member tables.
//
// The writer produces the exact layout of the class default object files: one tab of
// indentation per nesting level, each member or element on its own line, ": " after a key, the
// separating comma right after the preceding value, closing braces and brackets on lines of
// their own, no line break after the last one. Members noted JsonIgnore are left out with
// everything inside them; embedded bases contribute their members in place, before the
// record's own.
//
// The reader (over a text parsed by nlohmann-json, without exceptions) fills a record that
// already holds its defaults: keys are matched to member names exactly, through embedded bases
// (a base's own name is accepted too, with a nested object); keys that name no member are
// skipped; every present value must fit its member's kind or the whole text is unreadable.
// JsonIgnore members are read and checked like the others; the class default object code drops
// them afterwards (cdo_copy_json_fields).
//
// The database's data columns use the same writer and reader in their own form
// (JsonForm::DATA_COLUMN): a kind's text holds only the members that the kind adds and stores,
// so the embedded base (whose fields have columns of their own), JsonIgnore members and members
// holding a pointer or a class reference are left out, and the layout is otherwise the same.
// The reader of that form starts from a record holding its compiled defaults (the caller makes
// it), skips every key that names no stored member (the base's name and the base's fields
// included), takes enum names exactly as the writer writes them or a number, gives NaN for a
// null float and keeps the default for any other null without a line; ids stay exact 64-bit
// integers throughout (the parser keeps them as unsigned integers, never as doubles), and an
// array may have any length (a fixed one takes its first elements).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/format.h"
#include "engine/reflection.h"
#include "game/object.h"

using OrderedJson = nlohmann::ordered_json;

// Which text a record's member table is written to or read from.
enum class JsonForm : u8 {
    CDO_FILE,     // the class default object and data files: bases flattened, JsonIgnore left out
    DATA_COLUMN,  // a database data column: only the stored members a record adds to its base
};

// The data column's member filter: the embedded base, JsonIgnore members, and members whose
// value is a pointer or a class reference (a class stored in a data column travels by name, in a
// data record of its own).
constexpr bool data_column_ignores(bool embedded_base, u32 notes, ValueKind kind) {
    return embedded_base || (notes & JsonIgnore) != 0 || kind == ValueKind::POINTER || kind == ValueKind::TYPE;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace cdo_json_detail {

void append_indent(std::string& out, int level);
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, f64 value);

// Pointer members are written as the pointed-to record; a record already being written further
// up (a linked neighbour pointing back) is written as null, so cycles end.
struct PointerPath {
    std::vector<const void*> open;
    bool contains(const void* p) const;
};
PointerPath& pointer_path();

// Whether the form leaves the member out of its texts.
template <JsonForm Form, class M>
constexpr bool form_skips(const M& member) {
    if constexpr (Form == JsonForm::DATA_COLUMN)
        return data_column_ignores(M::is_base, member.notes, value_kind_of<typename M::value_type>());
    else
        return (member.notes & JsonIgnore) != 0;
}

template <JsonForm Form, class T>
void write_value(std::string& out, const T& value, int level);

template <JsonForm Form, class R>
void write_members(std::string& out, const R& record, int level, bool& first) {
    for_each_member_indexed<R>([&](const auto&, auto index) {
        constexpr auto& member = std::get<decltype(index)::value>(Reflect<R>::members);
        if constexpr (!form_skips<Form>(member)) {
            using M = std::decay_t<decltype(member)>;
            if constexpr (M::is_base) {
                write_members<Form, typename M::value_type>(out, member.get(record), level, first);
            } else {
                if (!first) out += ',';
                first = false;
                out += '\n';
                append_indent(out, level);
                append_json_string(out, member.name);
                out += ": ";
                write_value<Form>(out, member.get(record), level);
            }
        }
    });
}

template <JsonForm Form, class R>
void write_record(std::string& out, const R& record, int level) {
    out += '{';
    bool first = true;
    write_members<Form, R>(out, record, level + 1, first);
    out += '\n';
    append_indent(out, level);
    out += '}';
}

template <JsonForm Form, class Range>
void write_array(std::string& out, const Range& elements, int level) {
    out += '[';
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        out += '\n';
        append_indent(out, level + 1);
        write_value<Form>(out, element, level + 1);
    }
    out += '\n';
    append_indent(out, level);
    out += ']';
}

template <class E>
void write_enum(std::string& out, E value) {
    using U = std::underlying_type_t<E>;
    U raw = U(value);
    if constexpr (NamedEnum<E>) {
        if constexpr (EnumInfo<E>::flags) {
            if (raw == 0) {
                std::string_view zero = enum_member_name(E(0));
                append_json_string(out, zero.empty() ? std::string_view("0") : zero);
                return;
            }
            std::string names;
            U covered = 0;
            for (const auto& entry : EnumInfo<E>::entries) {
                U bit = U(entry.value);
                bool single_bit = bit != 0 && (bit & U(bit - 1)) == 0;
                if (single_bit && (raw & bit) == bit) {
                    if (!names.empty()) names += " | ";
                    names += entry.name;
                    covered = U(covered | bit);
                }
            }
            if (covered == raw) {
                append_json_string(out, names);
                return;
            }
        } else if (std::string_view name = enum_member_name(value); !name.empty()) {
            append_json_string(out, name);
            return;
        }
    }
    // A value that no member names travels as its raw number, which reads back unchanged.
    format_append(out, "%", raw);
}

template <JsonForm Form, class T>
void write_value(std::string& out, const T& value, int level) {
    constexpr ValueKind kind = value_kind_of<T>();
    if constexpr (kind == ValueKind::BOOL) {
        out += value ? "true" : "false";
    } else if constexpr (kind == ValueKind::INTEGER) {
        if constexpr (is_distinct_id_v<T>)
            format_append(out, "%", u64(value));
        else
            format_append(out, "%", value);
    } else if constexpr (kind == ValueKind::FLOAT) {
        append_json_float(out, f64(value));
    } else if constexpr (kind == ValueKind::ENUM) {
        write_enum(out, value);
    } else if constexpr (kind == ValueKind::STRING) {
        append_json_string(out, value);
    } else if constexpr (kind == ValueKind::TYPE) {
        if (value)
            append_json_string(out, value.name());
        else
            out += "null";
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY || kind == ValueKind::FIXED_ARRAY) {
        write_array<Form>(out, value, level);
    } else if constexpr (kind == ValueKind::POINTER) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (Reflected<P>) {
            if (value && !pointer_path().contains(value)) {
                pointer_path().open.push_back(value);
                write_record<Form>(out, *value, level);
                pointer_path().open.pop_back();
                return;
            }
        }
        out += "null";
    } else if constexpr (kind == ValueKind::RECORD) {
        write_record<Form>(out, value, level);
    }
}

}  // namespace cdo_json_detail

// The record's JSON text at the top level (no final line break).
template <JsonForm Form = JsonForm::CDO_FILE, class R>
std::string record_to_json(const R& record) {
    std::string out;
    cdo_json_detail::write_record<Form>(out, record, 0);
    return out;
}

// An array of values as the top-level text, in the same layout.
template <JsonForm Form = JsonForm::CDO_FILE, class Range>
std::string array_to_json(const Range& elements) {
    std::string out;
    cdo_json_detail::write_array<Form>(out, elements, 0);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct JsonReadState {
    std::string_view source;  // the text's name in error lines (a file path)
    bool ok = true;
};

namespace cdo_json_detail {

// Reports why a text is unreadable (an error line); the read then stops.
bool fail(JsonReadState& state, std::string_view key, std::string_view reason);
// A null for a member that has no null value: the member keeps its default (an error line).
void null_kept(JsonReadState& state, std::string_view key);

// Parses an enum text: surrounding blanks trimmed, a leading "<ENUM>." or "." ignored.
std::string_view enum_text_core(std::string_view text, std::string_view enum_name);
bool parse_enum_text(std::string_view text, std::string_view enum_name, bool flags,
                     const std::vector<std::pair<std::string_view, u64>>& members, u64& value);
// The data columns' enum text: a member name exactly as the writer writes it (a flags value as
// its names joined by " | ", or "0"), nothing trimmed or stripped.
bool parse_enum_name_exact(std::string_view text, bool flags,
                           const std::vector<std::pair<std::string_view, u64>>& members, u64& value);

template <JsonForm Form, class T>
bool read_value(const OrderedJson& j, T& out, JsonReadState& state, std::string_view key);

template <class T>
bool read_integer(const OrderedJson& j, T& out, JsonReadState& state, std::string_view key) {
    using L = std::numeric_limits<T>;
    if (!j.is_number_integer()) return fail(state, key, "expected an integer");
    if (j.is_number_unsigned()) {
        u64 v = j.get<u64>();
        if (v > u64(L::max())) return fail(state, key, "integer out of range");
        out = T(v);
    } else {
        s64 v = j.get<s64>();
        if constexpr (std::is_signed_v<T>) {
            if (v < s64(L::min()) || v > s64(L::max())) return fail(state, key, "integer out of range");
        } else {
            if (v < 0 || u64(v) > u64(L::max())) return fail(state, key, "integer out of range");
        }
        out = T(v);
    }
    return true;
}

template <JsonForm Form, class E>
bool read_enum(const OrderedJson& j, E& out, JsonReadState& state, std::string_view key) {
    using U = std::underlying_type_t<E>;
    if (j.is_number_integer()) {
        U raw{};
        if (!read_integer(j, raw, state, key)) return false;
        out = E(raw);
        return true;
    }
    if (!j.is_string()) return fail(state, key, "expected an enum name");
    if constexpr (NamedEnum<E>) {
        std::vector<std::pair<std::string_view, u64>> members;
        for (const auto& entry : EnumInfo<E>::entries) members.emplace_back(entry.name, u64(U(entry.value)));
        u64 value = 0;
        const std::string& text = j.get_ref<const std::string&>();
        bool named = Form == JsonForm::DATA_COLUMN
                         ? parse_enum_name_exact(text, EnumInfo<E>::flags, members, value)
                         : parse_enum_text(text, EnumInfo<E>::name, EnumInfo<E>::flags, members, value);
        if (!named) return fail(state, key, "no member of the enum has this name");
        out = E(U(value));
        return true;
    } else {
        return fail(state, key, "the enum has no member names");
    }
}

template <JsonForm Form, class R>
bool read_member(const std::string& key, const OrderedJson& value, R& record, JsonReadState& state, bool& found);

// Reads the object's keys into the record; the record keeps what the text does not name.
template <JsonForm Form, class R>
bool read_record(const OrderedJson& j, R& record, JsonReadState& state, std::string_view key) {
    if (!j.is_object()) return fail(state, key, "expected an object");
    for (const auto& [name, value] : j.items()) {
        bool found = false;
        if (!read_member<Form>(name, value, record, state, found)) return false;
    }
    return true;
}

template <JsonForm Form, class R>
bool read_member(const std::string& key, const OrderedJson& value, R& record, JsonReadState& state, bool& found) {
    bool ok = true;
    for_each_member_indexed<R>([&](const auto&, auto index) {
        if (found || !ok) return;
        constexpr auto& member = std::get<decltype(index)::value>(Reflect<R>::members);
        using M = std::decay_t<decltype(member)>;
        if constexpr (Form == JsonForm::DATA_COLUMN && form_skips<Form>(member)) {
            // Not stored in the column: a key naming it is skipped with its value.
        } else if constexpr (M::is_base) {
            using B = typename M::value_type;
            if (key == member.name) {
                found = true;
                ok = read_record<Form, B>(value, member.get(record), state, key);
            } else {
                ok = read_member<Form, B>(key, value, member.get(record), state, found);
            }
        } else if (key == member.name) {
            found = true;
            ok = read_value<Form>(value, member.get(record), state, key);
        }
    });
    return ok;
}

template <JsonForm Form, class T>
bool read_value(const OrderedJson& j, T& out, JsonReadState& state, std::string_view key) {
    constexpr ValueKind kind = value_kind_of<T>();
    if (j.is_null()) {
        if constexpr (kind == ValueKind::TYPE) {
            out = Type{};
        } else if constexpr (kind == ValueKind::POINTER) {
            out = nullptr;
        } else if constexpr (kind == ValueKind::FLOAT) {
            out = std::numeric_limits<T>::quiet_NaN();
        } else if constexpr (Form == JsonForm::CDO_FILE) {
            null_kept(state, key);
        }
        return true;
    }
    if constexpr (kind == ValueKind::BOOL) {
        if (!j.is_boolean()) return fail(state, key, "expected true or false");
        out = j.get<bool>();
        return true;
    } else if constexpr (kind == ValueKind::INTEGER) {
        if constexpr (is_distinct_id_v<T>) {
            u64 raw = 0;
            if (!read_integer(j, raw, state, key)) return false;
            out = T(raw);
            return true;
        } else {
            return read_integer(j, out, state, key);
        }
    } else if constexpr (kind == ValueKind::FLOAT) {
        if (!j.is_number()) return fail(state, key, "expected a number");
        out = T(j.get<f64>());
        return true;
    } else if constexpr (kind == ValueKind::ENUM) {
        return read_enum<Form>(j, out, state, key);
    } else if constexpr (kind == ValueKind::STRING) {
        if (!j.is_string()) return fail(state, key, "expected a string");
        out = j.get<std::string>();
        return true;
    } else if constexpr (kind == ValueKind::TYPE) {
        if (!j.is_string()) return fail(state, key, "expected a class name");
        TypeLookup lookup = cdo_name_to_type(j.get_ref<const std::string&>());
        if (!lookup.found) return fail(state, key, "no class has this name");
        out = lookup.type;
        return true;
    } else if constexpr (kind == ValueKind::DYNAMIC_ARRAY) {
        if (!j.is_array()) return fail(state, key, "expected an array");
        T elements(j.size());
        for (size_t i = 0; i < j.size(); ++i)
            if (!read_value<Form>(j[i], elements[i], state, key)) return false;
        out = std::move(elements);
        return true;
    } else if constexpr (kind == ValueKind::FIXED_ARRAY) {
        constexpr size_t N = fixed_array_traits<T>::size;
        if (!j.is_array()) return fail(state, key, "expected an array");
        size_t count = N;
        if constexpr (Form == JsonForm::DATA_COLUMN)
            count = j.size() < N ? j.size() : N;  // the first elements; the others keep their values
        else if (j.size() != N)
            return fail(state, key, "the array has the wrong number of elements");
        for (size_t i = 0; i < count; ++i)
            if (!read_value<Form>(j[i], out[i], state, key)) return false;
        return true;
    } else if constexpr (kind == ValueKind::POINTER) {
        // A pointer of a default record points nowhere; a text cannot give it a target.
        return fail(state, key, "expected null");
    } else if constexpr (kind == ValueKind::RECORD) {
        return read_record<Form>(j, out, state, key);
    }
}

}  // namespace cdo_json_detail

// Parses `text` as one JSON value with nothing but blanks after it; a text that does not parse is
// reported as an error line naming `source` and the parser's reason, and gives a discarded value.
OrderedJson parse_json_text(std::string_view text, std::string_view source);

// Fills `record` (which holds its defaults) from the parsed object; false, after an error line
// naming `source` and the reason, when the text does not fit the record.
template <JsonForm Form = JsonForm::CDO_FILE, class R>
bool record_from_json(const OrderedJson& j, R& record, std::string_view source) {
    JsonReadState state{source, true};
    if (j.is_discarded()) return false;
    return cdo_json_detail::read_record<Form>(j, record, state, "") && state.ok;
}

// The same for a top-level array of any length; `elements` is replaced only when it reads.
template <JsonForm Form = JsonForm::CDO_FILE, class T>
bool array_from_json(const OrderedJson& j, std::vector<T>& elements, std::string_view source) {
    JsonReadState state{source, true};
    if (j.is_discarded()) return false;
    return cdo_json_detail::read_value<Form>(j, elements, state, "") && state.ok;
}

// ---------------------------------------------------------------------------------------------
// Copying what a text may set

// Copies every member that is not noted JsonIgnore from `source` to `destination`, descending
// into embedded bases and nested records so that JsonIgnore members at any depth keep the
// destination's values; arrays and everything else are copied whole.
template <class R>
void cdo_copy_json_fields(R& destination, const R& source) {
    for_each_member_indexed<R>([&](const auto&, auto index) {
        constexpr auto& member = std::get<decltype(index)::value>(Reflect<R>::members);
        if constexpr ((member.notes & JsonIgnore) == 0) {
            using M = std::decay_t<decltype(member)>;
            using T = typename M::value_type;
            if constexpr (value_kind_of<T>() == ValueKind::RECORD)
                cdo_copy_json_fields<T>(member.get(destination), member.get(source));
            else
                member.get(destination) = member.get(source);
        }
    });
}

// The writer's member filter: true for a member noted JsonIgnore, and for no member.
bool cdo_json_ignore(const MemberInfo* member);
// The data columns' filter (data_column_ignores) over a class descriptor's member; true for no
// member.
bool data_column_ignore(const MemberInfo* member);
// Whether the member carries the note of that name ("JsonIgnore", ...); a missing member has none.
bool cdo_member_has_note(const MemberInfo* member, std::string_view note);

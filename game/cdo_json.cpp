/*
 * Holds the parts of the record JSON writer and reader that need no templates: escaping, number
 * and enum text, error lines and parsing. The header's templates walk a record's member table and
 * call these for each value. Writing appends to a single string, while a per-thread path of open
 * records ends pointer cycles. Reading starts with parse_json_text, and the parsed value then goes
 * down through the templates with one JsonReadState, whose first failure is logged and ends the
 * read.
 */
#include "game/cdo_json.h"

#include <algorithm>

#include "definitions.h"

namespace cdo_json_detail {

// The clamp matters because a negative level cast to size_t would ask for an enormous run of tabs.
void append_indent(std::string& out, int level) { out.append(size_t(level > 0 ? level : 0), '\t'); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Plain char may be signed; a byte such as 0xC3 would then be negative, pass the < 0x20
        // test and index hex out of range.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_json_float(std::string& out, f64 value) {
    // JSON has no NaN or infinity. The reader turns null into NaN for a float, so an infinity
    // comes back as NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_float_text(out, value);
}

// Compares addresses, not contents. The writer pops a record once it is written, so a record
// reached twice side by side is written twice, and only one nested inside itself becomes null.
bool PointerPath::contains(const void* p) const { return std::find(open.begin(), open.end(), p) != open.end(); }

PointerPath& pointer_path() {
    // Each thread has its own path, so records open in one thread's writer do not turn into null
    // in another's.
    thread_local PointerPath path;
    return path;
}

// The result is false in every case, so a reader can log and leave with one return statement. Once
// ok is false, further calls log nothing.
bool fail(JsonReadState& state, std::string_view key, std::string_view reason) {
    if (state.ok) {
        // The top-level value is read with an empty key, so its error line names only the source.
        if (key.empty())
            log_error(TOPIC_CONTENT, "Could not read %: %.", state.source, reason);
        else
            log_error(TOPIC_CONTENT, "Could not read % at key \"%\": %.", state.source, key, reason);
    }
    state.ok = false;
    return false;
}

// Leaves state.ok alone, so the read carries on with the next member.
void null_kept(JsonReadState& state, std::string_view key) {
    log_error(TOPIC_CONTENT, "% has null for key \"%\"; keeping its default.", state.source, key);
}

namespace {
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r";
    size_t first = text.find_first_not_of(blanks);
    // Text made only of blanks must stop here, since substr throws when its start is npos.
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}
}  // namespace

// With enum_name "Color", " Color.RED " and ".RED" both give "RED", while "Color" alone stays as
// it is. The strict size test keeps the index of the dot in range. The result is a view into the
// caller's text.
std::string_view enum_text_core(std::string_view text, std::string_view enum_name) {
    text = trim(text);
    if (text.size() > enum_name.size() && text.substr(0, enum_name.size()) == enum_name &&
        text[enum_name.size()] == '.')
        return text.substr(enum_name.size() + 1);
    if (!text.empty() && text.front() == '.') return text.substr(1);
    return text;
}

namespace {

using EnumMembers = std::vector<std::pair<std::string_view, u64>>;

// Case matters, the first of two equal names wins, and out is untouched when nothing matches.
bool find_member(std::string_view name, const EnumMembers& members, u64& out) {
    for (const auto& [member, v] : members)
        if (member == name) {
            out = v;
            return true;
        }
    return false;
}

// A bit set: the parts between separators, each (after `normalize`) a member name or "0".
template <class Normalize>
bool parse_flag_parts(std::string_view text, std::string_view separator, Normalize normalize,
                      const EnumMembers& members, u64& value) {
    // Gathers the bits apart from value, so a bad part leaves the caller's value unchanged.
    // Members worth 1 and 4 combine to 5.
    u64 combined = 0;
    size_t start = 0;
    while (true) {
        size_t bar = text.find(separator, start);
        std::string_view part = normalize(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        u64 v = 0;
        // An empty part, as after a trailing separator, is looked up like any other name.
        if (part != "0" && !find_member(part, members, v)) return false;
        combined |= v;
        if (bar == std::string_view::npos) break;
        start = bar + separator.size();
    }
    value = combined;
    return true;
}

}  // namespace

// The bare "|" separator works with or without blanks around it, because core trims each part.
// Without flags the whole text must be one name.
bool parse_enum_text(std::string_view text, std::string_view enum_name, bool flags, const EnumMembers& members,
                     u64& value) {
    auto core = [&](std::string_view part) { return enum_text_core(part, enum_name); };
    if (!flags) return find_member(core(text), members, value);
    return parse_flag_parts(text, "|", core, members, value);
}

// The blanks belong to the separator here, so "A|B" is looked up as a single name.
bool parse_enum_name_exact(std::string_view text, bool flags, const EnumMembers& members, u64& value) {
    auto exact = [](std::string_view part) { return part; };
    if (!flags) return find_member(text, members, value);
    return parse_flag_parts(text, " | ", exact, members, value);
}

}  // namespace cdo_json_detail

namespace {

// Collects the parser's reason for refusing a text; every other event is accepted.
struct ParseErrorReason : nlohmann::json_sax<OrderedJson> {
    std::string reason;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // The message is copied because the exception is only borrowed for this call; returning false
    // stops the parser.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        reason = error.what();
        return false;
    }
};

}  // namespace

OrderedJson parse_json_text(std::string_view text, std::string_view source) {
    // The last argument turns exceptions off, so bad text gives a discarded value but no reason.
    // The second parse below, run only after a failure, recovers it.
    OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        ParseErrorReason why;
        OrderedJson::sax_parse(text, &why);
        log_error(TOPIC_CONTENT, "Could not parse %: %", source, why.reason.empty() ? "not a JSON text" : why.reason);
    }
    return parsed;
}

bool cdo_json_ignore(const MemberInfo* member) { return !member || (member->notes & JsonIgnore) != 0; }

// Applies the same rule as the templates' form_skips, so run-time and compile-time choices of
// columns agree.
bool data_column_ignore(const MemberInfo* member) {
    return !member || data_column_ignores(member->embedded_base, member->notes, member->kind);
}

bool cdo_member_has_note(const MemberInfo* member, std::string_view note) {
    if (!member) return false;
    // Shifting the top bit out of the u32 gives 0, which ends the loop after all 32 bits.
    for (u32 bit = 1; bit != 0; bit <<= 1)
        if ((member->notes & bit) && member_note_name(bit) == note) return true;
    return false;
}

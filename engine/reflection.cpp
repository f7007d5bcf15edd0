/*
 * Gives the runtime text of member notes and class references.
 */
#include "engine/reflection.h"

std::string_view member_note_name(u32 note) {
    switch (note) {
        case JsonIgnore:
            return "JsonIgnore";
        case NoNetworking:
            return "NoNetworking";
        case Editor:
            return "Editor";
        case DbTypeName:
            return "DbTypeName";
        case DbCustomJson:
            return "DbCustomJson";
        default:
            // Combined notes land here too: JsonIgnore | NoNetworking is 3, which equals no case.
            return {};
    }
}

// Type::name() is empty for a null reference, hence the explicit test.
void format_arg(FormatOut& out, Type type) { out.text(type ? type.name() : std::string_view("null")); }

// Whether bytes are well-formed UTF-8 as PostgreSQL's UTF8 encoding takes them: no overlong
// forms, no surrogates, nothing past U+10FFFF, no cut sequence. Every ASCII byte is valid here,
// NUL included; callers that store texts as NUL-terminated copies refuse NUL themselves.
#pragma once

#include <string_view>

bool utf8_well_formed(std::string_view text);

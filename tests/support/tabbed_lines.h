// Expected texts in the writers' layout: lines joined by line feeds, each after its count of tabs.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace test_support {

// No final line break.
inline std::string lines(std::initializer_list<std::pair<int, const char*>> rows) {
    std::string out;
    for (const auto& [tabs, text] : rows) {
        if (!out.empty()) out += '\n';
        out.append(size_t(tabs), '\t');
        out += text;
    }
    return out;
}

}  // namespace test_support

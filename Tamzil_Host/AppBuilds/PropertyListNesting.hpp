// How deeply a property list's arrays and dictionaries nest, told from its bytes before any parser sees them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamzil::host {

class PropertyListNesting {
public:
    // An app's Info.plist nests a few levels; libplist parses and frees by recursion.
    static constexpr std::size_t limit = 100;

    // True when the arrays, dictionaries and sets of the XML or binary ("bplist00") text
    // nest at most `maxDepth` deep. A binary list whose structure cannot be followed
    // (offsets or references out of range, a cycle) is refused as well.
    static bool within(std::string_view bytes, std::size_t maxDepth = limit);
};

}  // namespace tamzil::host

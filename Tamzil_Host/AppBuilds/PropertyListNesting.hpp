// How deeply a property list's arrays and dictionaries nest, told from its bytes before any parser sees them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamzil::host {

class PropertyListNesting {
public:
    // An app's Info.plist nests a few levels; libplist parses and frees by recursion.
    static constexpr std::size_t limit = 100;
    // libplist copies a binary list's shared objects at each reference, so a few hundred
    // bytes can stand for billions of objects; an Info.plist holds a few hundred.
    static constexpr std::size_t mostObjectsBuilt = std::size_t{1} << 20;

    // The answer of a check, with the work it took: the bytes an XML scan examined, or
    // the object references a binary walk followed. Either stays within twice the size
    // of the list, whatever the list holds.
    struct Check {
        bool within = false;
        std::size_t work = 0;
    };

    // True when the arrays, dictionaries and sets of the XML or binary ("bplist00") text
    // nest at most `maxDepth` deep. An XML text that libplist would stop reading (a tag
    // without its '>', an unknown "<!" markup, a document type with an internal subset)
    // is refused, as is a binary list whose structure cannot be followed (offsets or
    // references out of range, a cycle, containers sharing their references, more than
    // `mostObjectsBuilt` objects once libplist has copied every shared one).
    static bool within(std::string_view bytes, std::size_t maxDepth = limit);
    static Check check(std::string_view bytes, std::size_t maxDepth = limit);
};

}  // namespace tamzil::host

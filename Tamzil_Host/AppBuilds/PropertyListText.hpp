// Property lists as the builds write them for tools and phones: the header and escaped text.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::host {

class PropertyListText {
public:
    // The XML declaration, the version 1.0 document type and the opening plist element, each on its line.
    static constexpr const char* header =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";

    // The text with &, <, >, " and ' written as XML entities.
    static std::string escaped(std::string_view text);
};

}  // namespace tamzil::host

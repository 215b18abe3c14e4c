// Property lists as the builds meet them: the text written for tools, and the string values of an app's Info.plist.
#pragma once

#include <filesystem>
#include <map>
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
    // The string-valued top-level entries of a property-list dictionary (XML or
    // binary); empty when the file is unreadable, not a property list, not a dictionary
    // or nested deeper than PropertyListNesting::limit.
    using Dictionary = std::map<std::string, std::string>;
    static Dictionary readStringDictionary(const std::filesystem::path& file);
};

}  // namespace tamzil::host

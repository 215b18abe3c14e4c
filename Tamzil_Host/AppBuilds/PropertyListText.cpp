// PropertyListText: escaping by hand, reading through libplist (XML and binary alike).
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListNesting.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace tamzil::host {

namespace {

// An app's Info.plist is a few KiB; a file past this is not one.
constexpr std::size_t propertyListLimit = 4 * 1'048'576;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::string PropertyListText::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

PropertyListText::Dictionary PropertyListText::readStringDictionary(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = platform::WorkspaceFileReader::read(file.string(), propertyListLimit).bytes;
    } catch (const std::exception&) {
        return {};
    }
    // libplist builds and frees by recursion: a list nested thousands deep would end the host.
    if (!PropertyListNesting::within(bytes)) return {};
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    const std::unique_ptr<void, PlistFree> root(parsed);
    Dictionary entries;
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return entries;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iterator, &key, &value);
        if (!key) break;
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            if (text) entries.emplace(key, text);
            std::free(text);
        }
        std::free(key);
    }
    std::free(iterator);
    return entries;
}

}  // namespace tamzil::host

// PropertyListText: escaping by hand.
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"

namespace tamzil::host {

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

}  // namespace tamzil::host

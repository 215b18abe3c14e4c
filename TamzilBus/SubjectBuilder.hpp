#pragma once

#include "TamzilBus/BusSubjects.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tamzil::bus::detail {

// prefix, then T(id) for each identifier joined by "." (the prefix ends with its own ".").
inline std::string joinTokens(std::string_view prefix, std::initializer_list<std::string_view> identifiers) {
    std::string subject(prefix);
    bool first = true;
    for (const auto identifier : identifiers) {
        if (!first) subject += '.';
        subject += BusSubjects::token(identifier);
        first = false;
    }
    return subject;
}

}  // namespace tamzil::bus::detail

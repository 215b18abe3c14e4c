#pragma once

#include "TamzilBus/BusError.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::bus {

// Header name to its values in arrival order, keyed exactly by the name as given.
using BusHeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// One message received from the bus. The payload holds raw bytes.
struct BusMessage {
    std::string subject;
    std::optional<std::string> replySubject;
    std::string payload;
    std::optional<BusHeaderMap> natsHeaders;

    // The first value under name; absent without headers, for a refused name or no value.
    std::optional<std::string> header(std::string_view name) const;

    // The error a reply carries in "X-Error" and "X-Error-Code", if any.
    std::optional<BusError> remoteError() const;
};

}  // namespace tamzil::bus

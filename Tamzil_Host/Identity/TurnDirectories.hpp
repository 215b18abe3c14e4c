// What the service-lane gate asks of the running agent turns, implemented by the agents' registry of them.
#pragma once

#include <optional>
#include <string>

namespace tamzil::identity {

class TurnDirectories {
public:
    virtual ~TurnDirectories() = default;

    // The working directory of the turn running on this host, nullopt when none runs under that id.
    virtual std::optional<std::string> directory(const std::string& turnId) const = 0;
};

}  // namespace tamzil::identity

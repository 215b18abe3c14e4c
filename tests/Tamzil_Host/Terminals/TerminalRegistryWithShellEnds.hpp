// A terminal registry whose shells' end descriptors the test hands in, in place of their pidfds.
#pragma once

#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <utility>

namespace tamzil::testing {

class TerminalRegistryWithShellEnds final : public host::TerminalSessionRegistry {
public:
    using OpenShellEnd = std::function<int(pid_t)>;
    static std::shared_ptr<host::TerminalSessionRegistry> make(Dependencies dependencies, OpenShellEnd open) {
        return std::shared_ptr<host::TerminalSessionRegistry>(
            new TerminalRegistryWithShellEnds(std::move(dependencies), std::move(open)));
    }

private:
    TerminalRegistryWithShellEnds(Dependencies dependencies, OpenShellEnd open)
        : TerminalSessionRegistry(std::move(dependencies)), open_(std::move(open)) {}
    int openShellEnd(pid_t pid) override { return open_(pid); }

    OpenShellEnd open_;
};

}  // namespace tamzil::testing

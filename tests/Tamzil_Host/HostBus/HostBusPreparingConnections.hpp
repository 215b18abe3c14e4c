// A host bus whose every new connection the test adjusts before it starts.
#pragma once

#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "TamzilBus/BusConnection.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace tamzil::host::testing {

class HostBusPreparingConnections final : public HostBus {
public:
    using Prepare = std::function<void(bus::BusConnection&)>;
    static std::shared_ptr<HostBus> make(Dependencies dependencies, Prepare prepare) {
        return std::shared_ptr<HostBus>(new HostBusPreparingConnections(std::move(dependencies), std::move(prepare)));
    }

private:
    HostBusPreparingConnections(Dependencies dependencies, Prepare prepare)
        : HostBus(std::move(dependencies)), prepare_(std::move(prepare)) {}
    void prepareConnection(bus::BusConnection& connection) override {
        if (prepare_) prepare_(connection);
    }

    Prepare prepare_;
};

}  // namespace tamzil::host::testing

// The bus server's byte budgets, fitted to a memory limit the host runs under.
#pragma once

#include "TamzilBus/BusRpcBudget.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tamzil::bus {

// Fixed budgets assume a machine's memory; under a memory limit (a user service's MemoryMax=, a
// container's cap) the kernel kills a host that passes it, where the budgets could have said
// "busy". So, as runtimes that know their container's limit do, they shrink to fit it: what waiting
// calls gather to a quarter of the limit, the replies held to an eighth, never below one largest
// reply with room besides, never above the fixed numbers.
struct BusMemoryBudgets {
    BusRpcBudget::Limits standard = BusRpcBudget::standardLimits;
    BusRpcBudget::Limits light = BusRpcBudget::lightLimits;
    BusRpcBudget::Limits waiting = BusRpcBudget::waitingLimits;
    std::size_t waitingBytes = WaitingBytesBudget::defaultLimitBytes;

    // Room for one largest reply (6 MiB) and its buffers, under any limit.
    static constexpr std::size_t floorBytes = 8u * 1024 * 1024;

    // The fixed budgets without a limit.
    static BusMemoryBudgets fittedTo(std::optional<std::uint64_t> memoryLimitBytes);
};

}  // namespace tamzil::bus

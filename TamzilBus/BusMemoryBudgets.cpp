// The bus server's byte budgets: the fixed numbers, each shrunk to its share of a memory limit.
#include "TamzilBus/BusMemoryBudgets.hpp"

#include <algorithm>

namespace tamzil::bus {

namespace {

std::size_t shareOf(std::uint64_t limit, std::uint64_t parts, std::size_t fixed) {
    const std::uint64_t share = std::max<std::uint64_t>(limit / parts, BusMemoryBudgets::floorBytes);
    return static_cast<std::size_t>(std::min<std::uint64_t>(share, fixed));
}

}  // namespace

BusMemoryBudgets BusMemoryBudgets::fittedTo(std::optional<std::uint64_t> memoryLimitBytes) {
    BusMemoryBudgets budgets;
    if (!memoryLimitBytes) return budgets;
    budgets.waitingBytes = shareOf(*memoryLimitBytes, 4, budgets.waitingBytes);
    budgets.standard.replyBytesHeld = shareOf(*memoryLimitBytes, 8, budgets.standard.replyBytesHeld);
    budgets.waiting.replyBytesHeld = shareOf(*memoryLimitBytes, 8, budgets.waiting.replyBytesHeld);
    return budgets;
}

}  // namespace tamzil::bus

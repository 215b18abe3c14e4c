// HostFamilies: the rows of the table-driven families in their fixed order.
#include "Tamzil_Host/HostBus/HostFamilies.hpp"

#include <algorithm>
#include <stdexcept>

namespace tamzil::host {

namespace {

std::size_t rank(std::string_view name) {
    const auto found = std::find(HostFamilies::tableOrder.begin(), HostFamilies::tableOrder.end(), name);
    return static_cast<std::size_t>(found - HostFamilies::tableOrder.begin());
}

}  // namespace

void HostFamilies::addTable(std::string name, HostFamilyGuard guard, const BusMethodTable& table) {
    if (rank(name) == tableOrder.size()) throw std::invalid_argument("not a table-driven bus family: " + name);
    std::erase_if(rows_, [&name](const HostFamilyRow& row) { return row.name == name; });
    rows_.push_back({std::move(name), guard, &table});
}

std::vector<HostFamilyRow> HostFamilies::tables() const {
    auto rows = rows_;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const HostFamilyRow& a, const HostFamilyRow& b) { return rank(a.name) < rank(b.name); });
    return rows;
}

}  // namespace tamzil::host

// DiskCallRestriction: the per-thread mark, read by the test programs' check at every disk call.
#include "Platform/Files/DiskCallRestriction.hpp"

namespace tamzil::platform {

namespace {

// Constant-initialised, so the check may read them from any call, even before main.
constinit thread_local const char* markedRole = nullptr;
constinit thread_local unsigned openAllowances = 0;

}  // namespace

void DiskCallRestriction::markThisThread(const char* role) noexcept { markedRole = role; }

const char* DiskCallRestriction::restrictedRole() noexcept { return openAllowances == 0 ? markedRole : nullptr; }

DiskCallRestriction::Allowance::Allowance(const char*) noexcept { ++openAllowances; }

DiskCallRestriction::Allowance::~Allowance() { --openAllowances; }

}  // namespace tamzil::platform

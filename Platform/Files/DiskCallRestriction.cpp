// DiskCallRestriction: the per-thread mark, which puts its thread under the disk call filter where that is on.
#include "Platform/Files/DiskCallRestriction.hpp"

#include "Platform/Threads/DiskCallFilter.hpp"

#include <cstdio>
#include <exception>

namespace tamzil::platform {

namespace {

// Constant-initialised, so the checks may read them from any call, even before main.
constinit thread_local const char* markedRoleOfThread = nullptr;
constinit thread_local unsigned openAllowances = 0;

}  // namespace

void DiskCallRestriction::markThisThread(const char* role) noexcept {
    markedRoleOfThread = role;
    if (role == nullptr) return;
    try {
        DiskCallFilter::applyToThisThread();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the disk call filter is not on for %s: %s\n", role, error.what());
    }
}

void DiskCallRestriction::markWithoutFilter(const char* role) noexcept { markedRoleOfThread = role; }

const char* DiskCallRestriction::restrictedRole() noexcept { return openAllowances == 0 ? markedRoleOfThread : nullptr; }

const char* DiskCallRestriction::markedRole() noexcept { return markedRoleOfThread; }

bool DiskCallRestriction::allowanceOpen() noexcept { return openAllowances != 0; }

DiskCallRestriction::Allowance::Allowance(const char*) noexcept { ++openAllowances; }

DiskCallRestriction::Allowance::~Allowance() { --openAllowances; }

}  // namespace tamzil::platform

// The sidecars' program and package files as built into the host (generated from their source files).
#pragma once

#include <string_view>

namespace tamzil::drivers::builtin {

std::string_view claudeSidecarProgram();
std::string_view claudeSidecarPackage();
std::string_view claudeSidecarLock();
std::string_view copilotSidecarProgram();
std::string_view copilotSidecarPackage();
std::string_view copilotSidecarLock();

}  // namespace tamzil::drivers::builtin

// What the sidecar tests share: waiting with a deadline, and the check that no child process is left.
#pragma once

#include "Tamzil_Host/Processes/ProcessTree.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tamzil::drivers::testing {

inline bool sidecarEventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// No process of the test's own (a sidecar, a shell, npm) outlives what started it.
inline bool noChildProcessLeft(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return sidecarEventually([] { return host::ProcessTree::descendants(::getpid()).empty(); }, deadline);
}

inline std::string sidecarFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tamzil::drivers::testing

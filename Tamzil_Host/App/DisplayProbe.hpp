// Whether the display named in the environment can be opened, asked of a child so that a
// display that fails or never answers costs the host nothing but the wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tamzil::app {

class DisplayProbe {
public:
    // The windowed program started with this argument opens the display, and ends at once.
    static constexpr const char* argument = "--probe-display";
    // Given to the windowed program by the one that probed for it: no second probe.
    static constexpr const char* openedArgument = "--display-opened";
    // A display that accepts and never answers must not hold the start longer.
    static constexpr std::chrono::seconds limit{10};
    // The name of the probe's wait on `TimerClock`, which a test holding the clock steps past.
    static constexpr const char* waitName = "display probe";
    // How the probe's end is seen: through its pidfd, or, on a kernel without pidfds (before
    // 5.3), by asking for it while its output is read.
    enum class EndWatch { pidDescriptor, askingForIt };

    // Empty when the windowed program opened the display; otherwise why it could not. The probe
    // leads a process group of its own: at the limit it is killed with whatever it started.
    static std::string problem(const std::filesystem::path& windowedProgram,
                               std::chrono::milliseconds within = limit, EndWatch watch = EndWatch::pidDescriptor);

    // True when argv asks for the probe itself.
    static bool isProbe(int argc, char** argv);
    // Removes openedArgument from argv; true when it was there.
    static bool takeOpenedArgument(int& argc, char** argv);
};

}  // namespace tamzil::app

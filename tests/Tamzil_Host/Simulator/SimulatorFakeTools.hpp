// Fake Apple tools for the simulator tests: programs in a temporary folder named by
// TAMZIL_APPLE_TOOLS_DIR that log their arguments and print canned simctl answers.
#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include <string>
#include <vector>

namespace tamzil::testing {

class SimulatorFakeTools {
public:
    SimulatorFakeTools();
    ~SimulatorFakeTools();
    SimulatorFakeTools(const SimulatorFakeTools&) = delete;
    SimulatorFakeTools& operator=(const SimulatorFakeTools&) = delete;

    // The JSON `simctl list` prints; listingNumber given, only for that run (1-based).
    void setListing(const std::string& json, int listingNumber = 0);
    // The text `simctl io <udid> enumerate` prints.
    void setEnumerate(const std::string& udid, const std::string& text);
    // `simctl boot <udid>` fails with this standard error and exit code 149.
    void setBootRefusal(const std::string& udid, const std::string& stderrText);
    // `simctl ui <udid> appearance` prints this.
    void setAppearance(const std::string& text);
    // `simctl io <udid> screenshot` prints a grey PNG of this size.
    void setScreenshot(int width, int height);
    // From here on each `simctl status_bar` run waits, after logging its call, until a release.
    void holdStatusBar();
    // Lets one waiting (or the next) `simctl status_bar` run end.
    void releaseStatusBar();

    // One line per run: the program's name and each argument, joined by "|".
    std::vector<std::string> calls() const;
    // Standard input given to each run of the program, concatenated.
    std::string input(const std::string& program) const;
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    void write(const std::string& name, const std::string& text) const;
    TemporaryDirectory folder_;
    std::string previous_;
    bool hadPrevious_ = false;
    // The held runs' FIFO, open for reading and writing so that neither end's open waits;
    // closing it at the end lets any run still held go.
    int statusBarHold_ = -1;
};

// A list of texts built by a call.
template <class... Texts>
std::vector<std::string> simulatorTexts(Texts... texts) {
    return {std::string(texts)...};
}

// A device entry of a simctl listing.
std::string simctlDevice(const std::string& name, const std::string& udid, const std::string& state);

}  // namespace tamzil::testing

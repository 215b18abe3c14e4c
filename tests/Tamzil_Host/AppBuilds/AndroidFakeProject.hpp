// Gradle fixture projects written in the tests: settings files, module build scripts and a gradlew script
// that prints lines, writes output-metadata.json and APKs, fails with toolchain or signing texts, waits for SIGTERM or to be let go, or outlives it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamzil::host::testing {

class AndroidFakeProject {
public:
    // <root>/settings.gradle(.kts) naming the modules, an application script in each, and gradlew.
    AndroidFakeProject(std::filesystem::path root, const std::string& settingsText,
                       const std::vector<std::string>& applicationModules, bool kotlinSettings = true);

    // Shell assignments read by gradlew at each run, e.g. "GRADLE_EXIT=1". Replaces the previous ones.
    void setScenario(const std::string& assignments) const;
    // Each run's arguments joined by "|".
    std::vector<std::string> calls() const;
    bool waiting() const;
    // Lets a run of the scenario GRADLE_GATE=1, waiting once it printed its task line, go on.
    void release() const;
    // The pid of the background member a hanging run started.
    int waitingChild() const;
    const std::filesystem::path& root() const { return root_; }

    static void writeFile(const std::filesystem::path& file, const std::string& text);

private:
    std::filesystem::path root_;
};

}  // namespace tamzil::host::testing

// A fake xcodebuild written into a temporary tool folder: it logs its arguments, prints settings JSON,
// writes an archive tree and an exported IPA, and fails, waits, traps SIGTERM, vanishes or blocks the host's next
// file with a folder as its scenario says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamzil::host::testing {

class XcodeFakeTool {
public:
    // Writes the program into the folder (TAMZIL_APPLE_TOOLS_DIR points there while the object lives).
    explicit XcodeFakeTool(std::filesystem::path folder);
    ~XcodeFakeTool();
    XcodeFakeTool(const XcodeFakeTool&) = delete;
    XcodeFakeTool& operator=(const XcodeFakeTool&) = delete;

    // Shell assignments read at each run, e.g. "ARCHIVE_EXIT=65". Replaces the previous scenario.
    void setScenario(const std::string& assignments) const;
    // Each call's arguments joined by "|", one line per call.
    std::vector<std::string> calls() const;
    // The ExportOptions.plist text the last export was given.
    std::string lastExportOptions() const;
    // True once an archive run that waits has started.
    bool archiveWaiting() const;
    // Lets an archive run of the scenario ARCHIVE_GATE=1, waiting once it printed its first line, go on.
    void releaseArchive() const;
    // The pid of the background member a hanging archive started.
    int archiveChild() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// An Xcode project tree: <root>/App/<name>.xcodeproj with a shared scheme and a bundle id.
void writeXcodeProject(const std::filesystem::path& container, const std::vector<std::string>& sharedSchemes,
                       const std::string& pbxprojText = std::string());

}  // namespace tamzil::host::testing

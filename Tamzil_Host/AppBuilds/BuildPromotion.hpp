// A build's end on the state folder: its record written and its staging folder promoted, as one bounded disk step.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamzil::host {

// A step of a build's own state-folder work, charged to its path, answered with it at buildRecordsBound.
inline DiskStep buildStateStep(const std::filesystem::path& path, bool walks = false) {
    return DiskStep{path.string(), path.string(), buildRecordsBound, walks};
}

// Where a build's staging folder goes: <builds root>/<key>/<id>.
struct BuildPromotionTarget {
    std::filesystem::path staging;
    std::filesystem::path buildsRoot;
    std::string workspaceKey;
    std::string buildId;
};

// On a runner thread: makes the key folder and moves the staging folder into it, unless the step
// was written off meanwhile (its build was answered as failed): then nothing moves and this throws.
inline std::filesystem::path promoteStagedBuild(const BuildPromotionTarget& target) {
    const auto destination = BuildFolders::keyFolder(target.buildsRoot, target.workspaceKey) / target.buildId;
    BuildFolders::removeQuietly(destination);
    if (!DiskWorkRunner::renewBound()) throw std::runtime_error("abandoned past its bound: " + destination.string());
    std::filesystem::rename(target.staging, destination);
    return destination;
}

// A failed or cancelled build's end: whatever of the record and the promotion the disk let be
// done, and the first failure met, for the log.
struct KeptBuildRecord {
    std::optional<std::filesystem::path> promoted;
    std::string problem;
};

// On a runner thread: the record is written (a failure leaves the staged one) and the folder
// promoted (a failure leaves it staged, where listings still find it).
template <class Build>
KeptBuildRecord keepEndedBuild(const Build& build, const BuildPromotionTarget& target) {
    KeptBuildRecord kept;
    try {
        BuildRecordFile::write(build, target.staging);
    } catch (const std::exception& error) {
        kept.problem = error.what();
    }
    try {
        kept.promoted = promoteStagedBuild(target);
    } catch (const std::exception& error) {
        if (kept.problem.empty()) kept.problem = error.what();
    }
    return kept;
}

}  // namespace tamzil::host

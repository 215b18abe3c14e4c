// A build's end on the state folder: its record written and its staging folder promoted, as one bounded disk step.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Platform/Files/CommitGate.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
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

// On a runner thread: makes the key folder and moves the staging folder into it, the rename behind
// the step's gate: a step its build was answered for first (written off, the gate shut) moves
// nothing and throws; one answered while its rename is in the kernel may still land.
inline std::filesystem::path promoteStagedBuild(const BuildPromotionTarget& target, platform::CommitGate& gate) {
    const auto destination = BuildFolders::keyFolder(target.buildsRoot, target.workspaceKey) / target.buildId;
    BuildFolders::removeQuietly(destination);
    if (!DiskWorkRunner::renewBound()) throw std::runtime_error("abandoned past its bound: " + destination.string());
    gate.enterOrAbandon();
    std::filesystem::rename(target.staging, destination);
    return destination;
}

// A build's end step on the runner, its promotion behind a gate shut as the build is answered:
// the runner's own answer (its bound, a stuck disk) to a step whose rename was under way then
// says the folder may still land, as the changing file rows do.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, platform::CommitGate&>> runBuildEndStep(DiskWorkRunner& runner,
                                                                                          DiskStep step, Work work) {
    using Result = std::invoke_result_t<Work&, platform::CommitGate&>;
    const auto gate = std::make_shared<platform::CommitGate>();
    // Also when the build's loop ends and drops it unanswered.
    const std::shared_ptr<void> shutAtTheEnd(nullptr, [gate](void*) { gate->shut(); });
    auto gated = [gate, work = std::move(work)]() mutable -> Result { return work(*gate); };
    std::optional<DiskWorkError> mayStillLand;
    try {
        Result result = co_await runner.run(std::move(step), std::move(gated));
        co_return result;
    } catch (const DiskWorkError& answered) {
        if (!gate->shut()) throw;
        mayStillLand.emplace(answered.detail() + platform::CommitGate::mayStillLandText, answered.code());
    }
    throw *mayStillLand;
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
KeptBuildRecord keepEndedBuild(const Build& build, const BuildPromotionTarget& target, platform::CommitGate& gate) {
    KeptBuildRecord kept;
    try {
        BuildRecordFile::write(build, target.staging);
    } catch (const std::exception& error) {
        kept.problem = error.what();
    }
    try {
        kept.promoted = promoteStagedBuild(target, gate);
    } catch (const std::exception& error) {
        if (kept.problem.empty()) kept.problem = error.what();
    }
    return kept;
}

}  // namespace tamzil::host

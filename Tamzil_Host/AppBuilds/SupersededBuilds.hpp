// The removal of the older builds that a new build of the same app replaces, on both platforms.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildPromotion.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::host {

// Every other build of the run's workspace whose record `replaced` names loses its install links
// and its folder, then is announced `deleted` to the requesting device with its revision raised,
// one after the other. The folder's read and each removal are bounded steps of the runner: a
// disk that does not answer leaves the builds it holds in place and unannounced, with a log line
// under `family`. Service: XcodeService or AndroidService; Run: its build run.
template <class Record, class Service, class Run, class Change, class Replaced>
boost::asio::awaitable<void> removeSupersededBuilds(Service& service, Run run, Change deleted, Replaced replaced,
                                                    const char* family) {
    const auto folder = service.store().buildsRoot() / run.workspaceKey;
    const auto logFailure = [&service, &run, family](const std::exception& error) {
        if (auto* logger = service.dependencies().logger)
            logger->log("warning", family, "superseded builds not removed", {{"buildId", run.buildId}, {"error", error.what()}});
    };
    DiskWorkRunner& runner = *service.dependencies().diskWork;
    std::vector<std::pair<std::string, Record>> records;
    try {
        const DiskStep read = buildStateStep(folder, true);
        auto readRecords = [folder] { return readBuildRecordsIn<Record>(folder); };
        records = co_await runner.run(read, std::move(readRecords));
    } catch (const std::exception& error) {
        logFailure(error);
        co_return;
    }
    for (auto& [name, old] : records) {
        if (name == run.buildId || !replaced(old)) continue;
        if (service.dependencies().tokens) service.dependencies().tokens->revoke(name);
        bool removed = false;
        try {
            const auto oldFolder = folder / name;
            const DiskStep removal = buildStateStep(oldFolder, true);
            auto remove = [oldFolder] { BuildFolders::removeQuietly(oldFolder); };
            co_await runner.run(removal, std::move(remove));
            removed = true;
        } catch (const std::exception& error) {
            logFailure(error);
        }
        if (!removed) continue;
        old.set_revision(old.revision() + 1);
        co_await service.events().publishBuildIndexEvent(run.userId, std::move(old), deleted, run.fromDevice);
    }
}

}  // namespace tamzil::host

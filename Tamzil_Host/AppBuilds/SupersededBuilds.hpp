// The removal of the older builds that a new build of the same app replaces, on both platforms.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

#include <boost/asio/awaitable.hpp>

namespace tamzil::host {

// Every other build of the run's workspace whose record `replaced` names loses its install links
// and its folder, then is announced `deleted` to the requesting device with its revision raised,
// one after the other. Service: XcodeService or AndroidService; Run: its build run.
template <class Record, class Service, class Run, class Change, class Replaced>
boost::asio::awaitable<void> removeSupersededBuilds(Service& service, Run run, Change deleted, Replaced replaced) {
    const auto folder = service.store().buildsDirectory(run.workspaceKey);
    auto records = readBuildRecordsIn<Record>(folder);
    for (auto& [name, old] : records) {
        if (name == run.buildId || !replaced(old)) continue;
        if (service.dependencies().tokens) service.dependencies().tokens->revoke(name);
        BuildFolders::removeQuietly(folder / name);
        old.set_revision(old.revision() + 1);
        co_await service.events().publishBuildIndexEvent(run.userId, std::move(old), deleted, run.fromDevice);
    }
}

}  // namespace tamzil::host

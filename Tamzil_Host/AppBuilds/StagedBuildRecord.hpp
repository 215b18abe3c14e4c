// A build start's first record of its build, written in its staging folder on the disk-work runner.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordScan.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <string>

namespace tamzil::host {

// Writes `build` as the record of its staging folder within buildRecordsBound, answered with
// the folder's path at the bound. A build whose record could not be written is taken off the
// registry it was registered in, and the failure is thrown.
template <class Registry, class Build>
boost::asio::awaitable<void> writeStagedRecord(DiskWorkRunner& runner, Registry& registry, std::filesystem::path folder,
                                               Build build, std::string buildId) {
    const DiskStep step{folder.string(), folder.string(), buildRecordsBound};
    std::exception_ptr failure;
    try {
        co_await runner.run(step, [folder, build] { BuildRecordFile::write(build, folder); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    registry.finish(buildId);
    std::rethrow_exception(failure);
}

}  // namespace tamzil::host

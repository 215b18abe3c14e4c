// The records of one folder of builds, read in listing order; what both platforms' listings and supersede scans read.
#pragma once

#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::host {

// How long a listing's read of its builds folder may take before it is answered with the folder's path.
inline constexpr std::chrono::milliseconds buildRecordsBound{10'000};

// (folder name, record) of every entry with a readable record; ".staging" is left out,
// an unlistable folder gives nothing.
template <class Record>
std::vector<std::pair<std::string, Record>> readBuildRecordsIn(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, Record>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        std::string name = entries->path().filename().string();
        if (name == BuildFolders::staging) continue;
        Record record;
        if (BuildRecordFile::read(entries->path(), record)) found.emplace_back(std::move(name), std::move(record));
    }
    return found;
}

// The builds of one workspace's folder, with those of its staged ones that keepStaged keeps, newest first.
template <class Build, class KeepStaged>
std::vector<Build> listedBuildsIn(const std::filesystem::path& folder, KeepStaged keepStaged) {
    std::vector<Build> builds;
    for (auto& [name, build] : readBuildRecordsIn<Build>(folder)) builds.push_back(std::move(build));
    for (auto& [name, build] : readBuildRecordsIn<Build>(folder / BuildFolders::staging))
        if (keepStaged(build)) builds.push_back(std::move(build));
    std::stable_sort(builds.begin(), builds.end(),
                     [](const Build& a, const Build& b) { return a.created_at_ms() > b.created_at_ms(); });
    return builds;
}

}  // namespace tamzil::host

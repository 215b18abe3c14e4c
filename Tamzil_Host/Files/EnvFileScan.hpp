// The parallel walk of fs.env_files: one shared stack of folders, several workers, a deadline.
#pragma once

#include "Tamzil_Host/Files/DirectoryScanning.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tamzil::files {

struct EnvScanResult {
    std::vector<std::string> envFiles;
    std::vector<std::string> subfolders;
};

// A file whose name begins with ".env" and does not contain "example".
bool isEnvFileName(std::string_view name);

// One folder: its environment files and the subfolders to visit (links are
// neither followed nor reported; skipped folder names are not visited).
EnvScanResult scanEnvDirectory(const std::string& folder);

// The state the workers share; every field is guarded by `lock`.
class EnvScanState {
public:
    EnvScanState(std::string root, std::chrono::steady_clock::time_point deadline);

    // One worker's loop; returns when the walk is finished or past its deadline.
    void work();
    bool timedOut() const;
    // The environment files found, in an order that depends on thread timing.
    std::vector<std::string> found() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> stack_;
    std::size_t pending_ = 1;
    std::vector<std::string> found_;
    std::set<FolderIdentity> visited_;
    const std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};

}  // namespace tamzil::files

// The environment-file walk: folder scans outside the lock, the shared stack and count inside it.
#include "Tamzil_Host/Files/EnvFileScan.hpp"

#include "Platform/SystemLog/SystemLog.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/FileKinds.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

namespace tamzil::files {

bool isEnvFileName(std::string_view name) {
    return name.starts_with(".env") && name.find("example") == std::string_view::npos;
}

EnvScanResult scanEnvDirectory(const std::string& folder) {
    EnvScanResult result;
    DirectoryStream stream(folder);
    while (const dirent* entry = stream.next()) {
        const std::string_view name = entry->d_name;
        const std::string fullPath = folder + "/" + entry->d_name;
        switch (entryKindWithoutFollowing(*entry, fullPath)) {
            case EntryKind::folder:
                if (!isSkippedDirectoryName(name)) result.subfolders.push_back(fullPath);
                break;
            case EntryKind::file:
                if (isEnvFileName(name)) result.envFiles.push_back(fullPath);
                break;
            case EntryKind::other: break;
        }
    }
    return result;
}

EnvScanState::EnvScanState(std::string root, std::chrono::steady_clock::time_point deadline)
    : stack_{std::move(root)}, deadline_(deadline) {}

void EnvScanState::work() {
    for (;;) {
        std::string folder;
        {
            std::unique_lock guard(lock_);
            for (;;) {
                if (timedOut_) return;
                if (std::chrono::steady_clock::now() >= deadline_) {
                    timedOut_ = true;
                    changed_.notify_all();
                    return;
                }
                if (!stack_.empty()) break;
                if (pending_ == 0) return;
                changed_.wait_until(guard, deadline_);
            }
            folder = std::move(stack_.back());
            stack_.pop_back();
        }
        // The same folder reached twice (a bind mount, a loop) is scanned once.
        const auto info = statFollowing(folder);
        bool firstVisit = true;
        if (info) {
            std::lock_guard guard(lock_);
            firstVisit = visited_.insert({info->st_dev, info->st_ino}).second;
        }
        EnvScanResult result = firstVisit ? scanEnvDirectory(folder) : EnvScanResult{};
        std::lock_guard guard(lock_);
        std::move(result.envFiles.begin(), result.envFiles.end(), std::back_inserter(found_));
        pending_ += result.subfolders.size();
        std::move(result.subfolders.begin(), result.subfolders.end(), std::back_inserter(stack_));
        --pending_;
        changed_.notify_all();
    }
}

bool EnvScanState::timedOut() const {
    std::lock_guard guard(lock_);
    return timedOut_;
}

std::vector<std::string> EnvScanState::found() const {
    std::lock_guard guard(lock_);
    return found_;
}

v1::fs::EnvFilesResponse FileService::envFiles(const v1::fs::EnvFilesRequest& request) const {
    const std::string root = workspaceRoot(request.workspace());
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    EnvScanState state(root, began + dependencies_.envScanTimeLimit);
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    {
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&state] { state.work(); });
    }
    const std::chrono::duration<double, std::milli> walkMs = Clock::now() - began;
    std::vector<std::string> paths = state.found();
    char line[160];
    std::snprintf(line, sizeof line, "[FileService.envFiles] found=%d walk=%.0fms workers=%d",
                  static_cast<int>(paths.size()), walkMs.count(), static_cast<int>(workers));
    // A walk cut short leaves its line too: how far it got explains a slow workspace.
    plainLog(line);
    if (state.timedOut()) refuse("env file scan timed out", BusErrorCode::timeout);

    std::sort(paths.begin(), paths.end());
    std::map<std::string, std::optional<std::string>> gitRoots;
    std::map<std::string, std::optional<v1::fs::GitRepo>> origins;
    v1::fs::EnvFilesResponse reply;
    for (const auto& path : paths) {
        const std::string folder = parentPath(path);
        auto root = gitRoots.find(folder);
        if (root == gitRoots.end()) root = gitRoots.emplace(folder, findGitRoot(folder)).first;
        auto* file = reply.add_files();
        file->set_path(platform::UnicodeText::replacingIllFormedSequences(path));
        if (!root->second) continue;
        auto origin = origins.find(*root->second);
        if (origin == origins.end()) origin = origins.emplace(*root->second, readGitOrigin(*root->second)).first;
        if (origin->second) *file->mutable_git() = *origin->second;
    }
    return reply;
}

}  // namespace tamzil::files

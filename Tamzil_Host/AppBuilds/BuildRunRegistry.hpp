// The table of builds in progress of one platform: runs, their current tool process, cancel marks, request ids, promotions.
#pragma once

#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tamzil::host {

// Run: a value with `buildId` and `requestId`. Every operation holds the one lock
// for its whole body and never waits inside it; cancel stops an awaited step after it.
template <class Run>
class BuildRunRegistry {
public:
    // Cancel and the time limit end the tool's whole process group, SIGKILL after this.
    static constexpr std::chrono::milliseconds killGrace{1'500};
    // How long one tool run may take before that happens.
    static constexpr std::chrono::milliseconds toolTimeLimit{1'800'000};

    void registerRun(const Run& run) {
        std::lock_guard lock(mutex_);
        runs_.insert_or_assign(run.buildId, run);
        if (!run.requestId.empty()) requestIds_.insert_or_assign(run.requestId, run.buildId);
    }
    std::optional<std::string> existingBuildId(const std::string& requestId) const {
        std::lock_guard lock(mutex_);
        const auto found = requestIds_.find(requestId);
        if (found == requestIds_.end()) return std::nullopt;
        return found->second;
    }
    std::optional<Run> activeRun(const std::string& buildId) const {
        std::lock_guard lock(mutex_);
        const auto found = runs_.find(buildId);
        if (found == runs_.end()) return std::nullopt;
        return found->second;
    }
    bool isRunning(const std::string& buildId) const {
        std::lock_guard lock(mutex_);
        return runs_.contains(buildId);
    }
    bool isCancelled(const std::string& buildId) const { return isCanceled(buildId); }
    bool isCanceled(const std::string& buildId) const {
        std::lock_guard lock(mutex_);
        return cancelled_.contains(buildId);
    }
    // False when the build is not registered; else marks it and ends its running tool, or
    // stops its awaited step.
    bool cancel(const std::string& buildId) {
        std::function<void()> stopStep;
        {
            std::lock_guard lock(mutex_);
            if (!runs_.contains(buildId)) return false;
            cancelled_.insert(buildId);
            const auto process = processes_.find(buildId);
            if (process != processes_.end() && process->second->isAlive()) process->second->terminate(killGrace);
            if (const auto step = stepStops_.find(buildId); step != stepStops_.end()) {
                stopStep = std::move(step->second);
                stepStops_.erase(step);
            }
        }
        if (stopStep) stopStep();
        return true;
    }
    // A step of the build that is awaited, not streamed (a settings query, the Info.plist
    // reader): `stop` ends it, called once by a cancel while the step is registered.
    void registerStepStop(const std::string& buildId, std::function<void()> stop) {
        std::lock_guard lock(mutex_);
        stepStops_.insert_or_assign(buildId, std::move(stop));
    }
    void clearStepStop(const std::string& buildId) {
        std::lock_guard lock(mutex_);
        stepStops_.erase(buildId);
    }
    // A tool whose start was awaited while its build was cancelled is ended at once.
    void registerProcess(const std::string& buildId, std::shared_ptr<StreamedChild> process) {
        std::lock_guard lock(mutex_);
        if (cancelled_.contains(buildId)) process->terminate(killGrace);
        processes_.insert_or_assign(buildId, std::move(process));
    }
    void finish(const std::string& buildId) {
        std::lock_guard lock(mutex_);
        runs_.erase(buildId);
        processes_.erase(buildId);
        stepStops_.erase(buildId);
        cancelled_.erase(buildId);
    }
    void recordPromotion(const std::string& buildId, const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        promoted_.insert_or_assign(buildId, folder);
    }
    std::optional<std::filesystem::path> promotedDirectory(const std::string& buildId) const {
        std::lock_guard lock(mutex_);
        const auto found = promoted_.find(buildId);
        if (found == promoted_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Run> runs_;
    std::map<std::string, std::shared_ptr<StreamedChild>> processes_;
    std::map<std::string, std::function<void()>> stepStops_;
    std::set<std::string> cancelled_;
    std::map<std::string, std::string> requestIds_;
    std::map<std::string, std::filesystem::path> promoted_;
};

}  // namespace tamzil::host

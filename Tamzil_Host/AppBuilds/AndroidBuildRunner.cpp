// AndroidBuildRunner: /bin/sh gradlew <task> --console=plain in its own process group, then collection off the strand and the end.
#include "Tamzil_Host/AppBuilds/AndroidBuildRunner.hpp"

#include "Tamzil_Host/AppBuilds/AndroidArtifacts.hpp"
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildPromotion.hpp"
#include "Tamzil_Host/AppBuilds/BuildToolRun.hpp"
#include "Tamzil_Host/AppBuilds/SupersededBuilds.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;
namespace androidwire = v1::android;

namespace {

struct AndroidCollection {
    std::optional<AndroidArtifacts::Collected> collected;
    androidwire::AndroidError code = androidwire::ANDROID_ERROR_UNSPECIFIED;
    std::string message;
};

// On a runner thread: the record kept beside the APKs, the folder promoted.
std::filesystem::path androidFinishSucceeded(const androidwire::Build& build, const BuildPromotionTarget& target,
                                             platform::CommitGate& gate) {
    AndroidBuildStore::writeBuildRecord(build, target.staging);
    return promoteStagedBuild(target, gate);
}

// Run on the blocking pool: every APK is copied and hashed there, so the strand stays free for a cancel.
AndroidCollection androidCollect(const AndroidBuildRun& run) {
    AndroidCollection outcome;
    try {
        outcome.collected = AndroidArtifacts::collectArtifacts(run);
    } catch (const AndroidArtifactError& error) {
        outcome.code = error.code;
        outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.code = androidwire::ANDROID_ERROR_ARTIFACT_INVALID;
        outcome.message = error.what();
    }
    return outcome;
}

class AndroidGradleRun {
public:
    AndroidGradleRun(std::shared_ptr<AndroidService> service, AndroidBuildRun run)
        : service_(std::move(service)), run_(std::move(run)), build_(run_.build) {
        log_ = service_->events().logStream(run_);
    }

    asio::awaitable<void> execute();

private:
    bool cancelled() const { return service_->store().registry().isCanceled(run_.buildId); }
    asio::awaitable<int> runGradle(std::string task);
    asio::awaitable<void> end(androidwire::BuildStatus status, androidwire::AndroidError code, std::string message);
    asio::awaitable<void> supersedeOlderBuilds();
    DiskWorkRunner& runner() const { return *service_->dependencies().diskWork; }
    BuildPromotionTarget promotionTarget() const {
        return {run_.stagingDir, service_->store().buildsRoot(), run_.workspaceKey, run_.buildId};
    }
    asio::awaitable<void> announce();
    void logEnd(androidwire::BuildStatus status) const;

    std::shared_ptr<AndroidService> service_;
    AndroidBuildRun run_;
    androidwire::Build build_;
    std::shared_ptr<BuildLogStream> log_;
};

asio::awaitable<int> AndroidGradleRun::runGradle(std::string task) {
    BuildToolInvocation invocation;
    invocation.program = service_->gradleShell();
    invocation.args.push_back(run_.wrapper.string());
    invocation.args.push_back(std::move(task));
    invocation.args.push_back("--console=plain");
    invocation.cwd = run_.projectRoot;
    invocation.env = childProcessEnvironment();
    invocation.phase = androidwire::BUILD_PHASE_GRADLE;
    invocation.launchFailurePrefix = "failed to launch Gradle Wrapper: ";
    invocation.timeLimit = service_->dependencies().toolTimeLimit;
    auto executor = service_->strand();
    auto log = log_;
    std::string buildId = run_.buildId;
    const int status = co_await BuildToolRun::runForBuild(std::move(executor), std::move(invocation), std::move(log),
                                                          service_->store().registry(), std::move(buildId));
    co_return status;
}

asio::awaitable<void> AndroidGradleRun::execute() {
    if (cancelled()) {
        co_await end(androidwire::BUILD_STATUS_CANCELED, androidwire::ANDROID_ERROR_UNSPECIFIED, std::string());
        co_return;
    }
    const std::string task = AndroidService::gradleTask(run_.modulePath, run_.variant);
    const int status = co_await runGradle(task);
    if (cancelled()) {
        co_await end(androidwire::BUILD_STATUS_CANCELED, androidwire::ANDROID_ERROR_UNSPECIFIED, std::string());
        co_return;
    }
    if (status != 0) {
        const auto code = AndroidService::classifyFailure(log_->tailText());
        co_await end(androidwire::BUILD_STATUS_FAILED, code, "Gradle " + task + " exited " + std::to_string(status));
        co_return;
    }
    log_->append("\nCollecting APK artifacts\xE2\x80\xA6\n", androidwire::BUILD_PHASE_COLLECT);
    // Copies and hashes on the disk-work runner: each APK, and each megabyte hashed, within the bound.
    const DiskStep collecting = buildStateStep(run_.stagingDir, true);
    auto collect = [run = run_] { return androidCollect(run); };
    AndroidCollection outcome;
    try {
        outcome = co_await runner().run(collecting, std::move(collect));
    } catch (const std::exception& error) {
        outcome.code = androidwire::ANDROID_ERROR_ARTIFACT_INVALID;
        outcome.message = error.what();
    }
    // A cancel that came while the artifacts were copied still ends the build cancelled.
    if (cancelled()) {
        co_await end(androidwire::BUILD_STATUS_CANCELED, androidwire::ANDROID_ERROR_UNSPECIFIED, std::string());
        co_return;
    }
    if (!outcome.collected) {
        co_await end(androidwire::BUILD_STATUS_FAILED, outcome.code, std::move(outcome.message));
        co_return;
    }
    const AndroidArtifacts::Collected collected = std::move(*outcome.collected);
    build_.set_build_key(collected.packageName + "." + collected.versionName + "." +
                         std::to_string(collected.versionCode) + "." + run_.modulePath + "." + run_.variant);
    build_.set_package_name(collected.packageName);
    build_.set_version_name(collected.versionName);
    build_.set_version_code(collected.versionCode);
    std::int64_t size = 0;
    for (const auto& artifact : collected.artifacts) {
        *build_.add_artifacts() = artifact;
        size += artifact.size_bytes();
    }
    build_.set_status(androidwire::BUILD_STATUS_SUCCESS);
    build_.set_finished_at_ms(BuildFolders::nowMs());
    build_.set_size_bytes(size);
    build_.set_revision(build_.revision() + 1);
    // The record and the promotion are a bounded step of the runner: a state folder that does
    // not answer fails this build with its path, and the strand serves the family meanwhile.
    std::optional<std::string> promotionFailure;
    auto finish = [build = build_, target = promotionTarget()](platform::CommitGate& gate) {
        return androidFinishSucceeded(build, target, gate);
    };
    try {
        const DiskStep step = buildStateStep(run_.stagingDir);
        const std::filesystem::path destination = co_await runBuildEndStep(runner(), step, std::move(finish));
        service_->store().registry().recordPromotion(run_.buildId, destination);
    } catch (const std::exception& error) {
        promotionFailure = std::string("failed to promote build: ") + error.what();
    }
    if (promotionFailure) {
        co_await end(androidwire::BUILD_STATUS_FAILED, androidwire::ANDROID_ERROR_ARTIFACT_INVALID, std::move(*promotionFailure));
        co_return;
    }
    service_->store().registry().finish(run_.buildId);
    co_await supersedeOlderBuilds();
    co_await announce();
    logEnd(androidwire::BUILD_STATUS_SUCCESS);
}

// Failure and cancellation: the record as it stands takes the end state, then the same announcements.
asio::awaitable<void> AndroidGradleRun::end(androidwire::BuildStatus status, androidwire::AndroidError code,
                                            std::string message) {
    build_.set_status(status);
    build_.set_error_code(code);
    build_.set_error_message(std::move(message));
    build_.set_finished_at_ms(BuildFolders::nowMs());
    build_.set_revision(build_.revision() + 1);
    // What the disk lets be kept; a record left staged is still found by listings.
    auto keep = [build = build_, target = promotionTarget()](platform::CommitGate& gate) {
        return keepEndedBuild(build, target, gate);
    };
    KeptBuildRecord kept;
    try {
        const DiskStep step = buildStateStep(run_.stagingDir);
        kept = co_await runBuildEndStep(runner(), step, std::move(keep));
    } catch (const std::exception& error) {
        kept.problem = error.what();
    }
    if (kept.promoted) service_->store().registry().recordPromotion(run_.buildId, *kept.promoted);
    if (!kept.problem.empty() && service_->dependencies().logger)
        service_->dependencies().logger->log("warning", "android", "build state folder step failed",
                                             {{"buildId", run_.buildId}, {"error", kept.problem}});
    service_->store().registry().finish(run_.buildId);
    co_await announce();
    logEnd(status);
}

asio::awaitable<void> AndroidGradleRun::supersedeOlderBuilds() {
    if (build_.package_name().empty()) co_return;
    const auto sameVersion = [this](const androidwire::Build& old) {
        return old.status() == androidwire::BUILD_STATUS_SUCCESS && old.package_name() == build_.package_name() &&
               old.version_code() == build_.version_code() && old.module_path() == build_.module_path() &&
               old.variant() == build_.variant();
    };
    co_await removeSupersededBuilds<androidwire::Build>(*service_, run_, androidwire::BuildIndexEvent::CHANGE_DELETED,
                                                        sameVersion, "android");
}

asio::awaitable<void> AndroidGradleRun::announce() {
    log_->publishStatus(AndroidBuildEvents::statusEventPayload(build_));
    co_await service_->events().publishBuildIndexEvent(run_.userId, build_, androidwire::BuildIndexEvent::CHANGE_UPDATED,
                                                       run_.fromDevice);
}

void AndroidGradleRun::logEnd(androidwire::BuildStatus status) const {
    auto* logger = service_->dependencies().logger;
    if (!logger) return;
    if (status == androidwire::BUILD_STATUS_SUCCESS)
        logger->log("info", "android", "build succeeded",
                    {{"buildId", run_.buildId},
                     {"package", build_.package_name()},
                     {"artifacts", std::to_string(build_.artifacts_size())},
                     {"sizeBytes", std::to_string(build_.size_bytes())}});
    else if (status == androidwire::BUILD_STATUS_CANCELED)
        logger->log("info", "android", "build canceled", {{"buildId", run_.buildId}});
    else
        logger->log("warning", "android", "build failed",
                    {{"buildId", run_.buildId},
                     {"code", BuildFolders::lowerCamelCase(androidwire::AndroidError_Name(build_.error_code()), "ANDROID_ERROR_")},
                     {"error", build_.error_message()}});
}

}  // namespace

asio::awaitable<void> AndroidBuildRunner::run(std::shared_ptr<AndroidService> service, AndroidBuildRun run) {
    auto gradle = std::make_shared<AndroidGradleRun>(std::move(service), std::move(run));
    co_await gradle->execute();
}

}  // namespace tamzil::host

// XcodeBuildPipeline: xcodebuild three times (settings, archive, export), then collection, promotion and the announcements.
#include "Tamzil_Host/AppBuilds/XcodeBuildPipeline.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildPromotion.hpp"
#include "Tamzil_Host/AppBuilds/BuildToolRun.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListReader.hpp"
#include "Tamzil_Host/AppBuilds/PropertyListText.hpp"
#include "Tamzil_Host/AppBuilds/SupersededBuilds.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "Tamzil_Host/Simulator/AppleTools.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>

namespace tamzil::host {

namespace asio = boost::asio;
namespace xcodewire = v1::xcode;

namespace {

constexpr std::size_t xcodeDiagnosticLimit = 800;

std::string xcodeLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool xcodeHas(const std::string& text, const char* fragment) { return text.find(fragment) != std::string::npos; }

std::string xcodeMethodName(xcodewire::ExportMethod method) {
    return method == xcodewire::EXPORT_METHOD_DEVELOPMENT ? "development" : "release-testing";
}

// The last `limit` code points of the text.
std::string xcodeLastCharacters(const std::string& text, std::size_t limit) {
    std::vector<std::size_t> starts;
    platform::UnicodeText::forEachCodePoint(text, [&](int, std::string_view bytes) {
        starts.push_back(static_cast<std::size_t>(bytes.data() - text.data()));
    });
    if (starts.size() <= limit) return text;
    return text.substr(starts[starts.size() - limit]);
}

std::string xcodeDiagnostic(const ProcessRunnerResult& result) {
    const auto text = result.stderrText();
    std::string trimmed = text ? std::string(platform::UnicodeText::trimWhitespaceAndNewlines(*text)) : std::string();
    if (trimmed.empty()) return "no diagnostic output";
    return xcodeLastCharacters(trimmed, xcodeDiagnosticLimit);
}

// The Info.plist keys a build is named by, read as the host reads its own.
std::vector<std::string> xcodeInfoKeys() {
    using host::ApplicationInfo;
    return {ApplicationInfo::bundleIdentifierKey, ApplicationInfo::shortVersionKey, ApplicationInfo::buildVersionKey};
}

void xcodeWriteAtomically(const std::filesystem::path& file, const std::string& text) {
    const auto temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + file.filename().string());
    }
    std::filesystem::rename(temporary, file);
}

std::int64_t xcodeFileSizeOrZero(const std::filesystem::path& file) {
    return identity::artifactFileSize(file).value_or(0);
}

// What the collection of an exported build found: its app and IPA size, or the failure.
struct XcodeCollected {
    std::optional<std::filesystem::path> app;
    std::int64_t size = 0;
    std::optional<xcodewire::XcodeError> code;
    std::string message;
};

// On a runner thread: the archived app looked at, the IPA moved to its kept name, the export's leftovers removed.
XcodeCollected xcodeCollect(const std::filesystem::path& staging) {
    XcodeCollected collected;
    const auto failed = [&collected](xcodewire::XcodeError code, std::string message) {
        collected.code = code;
        collected.message = std::move(message);
        return collected;
    };
    const auto app = XcodeBuildPipeline::findArchivedApp(staging / "app.xcarchive");
    if (!app) return failed(xcodewire::XCODE_ERROR_EXPORT_FAILED, "archive contains no .app");
    if (!BuildFolders::existsQuietly(*app / "embedded.mobileprovision"))
        return failed(xcodewire::XCODE_ERROR_UNSIGNED_PRODUCT, "archived app has no embedded.mobileprovision");
    std::optional<std::filesystem::path> ipa;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(staging / "export", error), end; !error && entries != end;
         entries.increment(error))
        if (entries->path().extension() == ".ipa") {
            ipa = entries->path();
            break;
        }
    if (!ipa) return failed(xcodewire::XCODE_ERROR_EXPORT_FAILED, "export produced no .ipa");
    const auto kept = staging / "Tamzil.ipa";
    std::filesystem::rename(*ipa, kept, error);
    if (error) return failed(xcodewire::XCODE_ERROR_EXPORT_FAILED, "artifact collection failed: " + error.message());
    BuildFolders::removeQuietly(staging / "export");
    BuildFolders::removeQuietly(staging / "ExportOptions.plist");
    collected.app = *app;
    collected.size = xcodeFileSizeOrZero(kept);
    return collected;
}

// On a runner thread: the icons and the record kept beside the IPA, the archive dropped, the folder promoted.
std::filesystem::path xcodeFinishSucceeded(const xcodewire::Build& build, const std::filesystem::path& app,
                                           const BuildPromotionTarget& target, platform::CommitGate& gate) {
    XcodeBuildPipeline::copyAppIcons(app, target.staging);
    BuildFolders::removeQuietly(target.staging / "app.xcarchive");
    XcodeBuildStore::writeBuildRecord(build, target.staging);
    return promoteStagedBuild(target, gate);
}

// One build's way through the pipeline: its run, its log and the record as it stands.
class XcodePipelineRun {
public:
    XcodePipelineRun(std::shared_ptr<XcodeService> service, XcodeBuildRun run)
        : service_(std::move(service)), run_(std::move(run)), build_(run_.build) {
        log_ = service_->events().logStream(run_);
    }

    asio::awaitable<void> execute();

private:
    struct Failure {
        xcodewire::XcodeError code;
        std::string message;
    };

    bool cancelled() const { return service_->store().registry().isCancelled(run_.buildId); }
    template <class T>
    asio::awaitable<std::optional<T>> unlessCancelled(asio::awaitable<T> step);
    std::vector<std::string> projectArgs() const;
    asio::awaitable<std::optional<Failure>> readTeam(std::string& team);
    asio::awaitable<int> runXcodebuild(int phase, std::vector<std::string> args);
    asio::awaitable<std::optional<Failure>> collect();
    asio::awaitable<std::optional<Failure>> writeExportOptions(const std::string& team, xcodewire::ExportMethod method);
    asio::awaitable<void> readAppInfo();
    DiskWorkRunner& runner() const { return *service_->dependencies().diskWork; }
    BuildPromotionTarget promotionTarget() const {
        return {run_.stagingDir, service_->store().buildsRoot(), run_.workspaceKey, run_.buildId};
    }
    asio::awaitable<std::optional<Failure>> finishSucceeded();
    asio::awaitable<void> pruneSupersededBuilds();
    asio::awaitable<void> announce();
    asio::awaitable<void> fail(Failure failure, int revisionRaise);
    asio::awaitable<void> discardCancelledBuild();
    void log(const char* level, const char* message, const LogMetadata& metadata) const {
        if (service_->dependencies().logger) service_->dependencies().logger->log(level, "xcode", message, metadata);
    }
    // Plain functions: coroutine bodies hold no braced tables of literals.
    void logExporting(xcodewire::ExportMethod method, const std::string& team) const {
        log("info", "exporting archive",
            {{"buildId", run_.buildId}, {"configuration", run_.configuration}, {"method", xcodeMethodName(method)}, {"teamId", team}});
    }
    void logSucceeded() const {
        log("info", "build succeeded",
            {{"buildId", run_.buildId}, {"buildKey", build_.build_key()}, {"sizeBytes", std::to_string(build_.size_bytes())}});
    }
    void logFailed(const Failure& failure) const {
        log("warning", "build failed",
            {{"buildId", run_.buildId}, {"code", XcodeBuildPipeline::errorCaseName(failure.code)}, {"error", failure.message}});
    }
    void logCancelled() const { log("info", "build cancelled", {{"buildId", run_.buildId}}); }
    void logStateFolderFailure(const std::string& problem) const {
        log("warning", "build state folder step failed", {{"buildId", run_.buildId}, {"error", problem}});
    }

    std::shared_ptr<XcodeService> service_;
    XcodeBuildRun run_;
    xcodewire::Build build_;
    std::shared_ptr<BuildLogStream> log_;
    std::filesystem::path app_;
};

// An awaited step (a child run by ProcessRunner) that the build's cancel ends at once, as it
// ends a streamed tool: the step sees the cancel as its caller's cancellation, and its child is
// ended and reaped before this returns nullopt. Cancel runs on the service's strand, as the
// pipeline does, so the stop reaches a step that is still registered, never a later one.
template <class T>
asio::awaitable<std::optional<T>> XcodePipelineRun::unlessCancelled(asio::awaitable<T> step) {
    auto& registry = service_->store().registry();
    const auto stop = std::make_shared<asio::cancellation_signal>();
    const auto strand = service_->strand();
    registry.registerStepStop(run_.buildId, [stop, strand] {
        asio::dispatch(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
    });
    std::optional<T> value;
    if (cancelled()) {
        registry.clearStepStop(run_.buildId);
        co_return value;
    }
    auto stoppable = asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable);
    try {
        value = co_await asio::co_spawn(strand, std::move(step), stoppable);
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted || !cancelled()) {
            registry.clearStepStop(run_.buildId);
            throw;
        }
    }
    registry.clearStepStop(run_.buildId);
    co_return value;
}

std::vector<std::string> XcodePipelineRun::projectArgs() const {
    std::vector<std::string> args;
    args.push_back(run_.projectBundle.extension() == ".xcworkspace" ? "-workspace" : "-project");
    args.push_back(run_.projectBundle.string());
    args.push_back("-scheme");
    args.push_back(run_.scheme);
    args.push_back("-configuration");
    args.push_back(run_.configuration);
    args.push_back("-destination");
    args.push_back("generic/platform=iOS");
    return args;
}

asio::awaitable<std::optional<XcodePipelineRun::Failure>> XcodePipelineRun::readTeam(std::string& team) {
    std::vector<std::string> args;
    args.push_back("-showBuildSettings");
    args.push_back("-json");
    const auto project = projectArgs();
    args.insert(args.end(), project.begin(), project.end());
    ProcessRunner::Options options;
    options.cwd = run_.projectBundle.parent_path();
    options.env = childProcessEnvironment();
    options.timeout = service_->dependencies().settingsTimeLimit;
    options.reportStartFailure = true;
    std::filesystem::path program = AppleTools::program("xcodebuild");
    auto query = ProcessRunner::run(std::move(program), std::move(args), std::move(options));
    const std::optional<ProcessRunnerResult> answer = co_await unlessCancelled(std::move(query));
    if (!answer || cancelled()) co_return std::nullopt;
    const ProcessRunnerResult& result = *answer;
    const std::string scheme = "scheme '" + run_.scheme + "'";
    if (result.timedOut)
        co_return Failure{xcodewire::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE,
                          "xcodebuild timed out while reading build settings for " + scheme};
    if (result.terminationStatus() != 0) {
        const std::string diagnostic = xcodeDiagnostic(result);
        co_return Failure{XcodeBuildPipeline::classifyBuildFailure(diagnostic),
                          "could not read build settings for " + scheme + " (xcodebuild exited " +
                              std::to_string(result.terminationStatus()) + "): " + diagnostic};
    }
    const auto text = result.stdoutText();
    const auto settings = XcodeBuildPipeline::parseBuildSettings(text.value_or(""));
    if (!text || !settings || settings->empty())
        co_return Failure{xcodewire::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE,
                          "xcodebuild returned invalid build settings for " + scheme};
    const auto chosen = XcodeBuildPipeline::selectDevelopmentTeam(*settings);
    if (!chosen)
        co_return Failure{xcodewire::XCODE_ERROR_TEAM_NOT_SELECTED,
                          "no DEVELOPMENT_TEAM on " + scheme + " — select a team in Xcode Signing & Capabilities"};
    team = *chosen;
    co_return std::nullopt;
}

asio::awaitable<int> XcodePipelineRun::runXcodebuild(int phase, std::vector<std::string> args) {
    BuildToolInvocation invocation;
    invocation.program = AppleTools::program("xcodebuild");
    invocation.args = std::move(args);
    invocation.cwd = run_.projectBundle.parent_path();
    invocation.env = childProcessEnvironment();
    invocation.phase = phase;
    invocation.launchFailurePrefix = "failed to launch xcodebuild: ";
    invocation.timeLimit = service_->dependencies().toolTimeLimit;
    auto executor = service_->strand();
    auto log = log_;
    std::string buildId = run_.buildId;
    const int status = co_await BuildToolRun::runForBuild(std::move(executor), std::move(invocation), std::move(log),
                                                          service_->store().registry(), std::move(buildId));
    co_return status;
}

asio::awaitable<void> XcodePipelineRun::execute() {
    const auto method = XcodeBuildPipeline::effectiveMethod(run_.configuration, run_.method);
    const std::string version = XcodeBuildPipeline::versionOverride();
    std::string team;
    std::optional<Failure> failure = co_await readTeam(team);
    if (cancelled()) {
        co_await discardCancelledBuild();
        co_return;
    }
    if (failure) {
        co_await fail(std::move(*failure), 1);
        co_return;
    }

    const auto archive = run_.stagingDir / "app.xcarchive";
    std::vector<std::string> archiveArgs = projectArgs();
    archiveArgs.push_back("-archivePath");
    archiveArgs.push_back(archive.string());
    archiveArgs.push_back(version);
    archiveArgs.push_back("archive");
    archiveArgs.push_back("-allowProvisioningUpdates");
    const int archived = co_await runXcodebuild(xcodewire::BUILD_PHASE_ARCHIVE, std::move(archiveArgs));
    if (cancelled()) {
        co_await discardCancelledBuild();
        co_return;
    }
    if (archived != 0) {
        Failure archiveFailure{XcodeBuildPipeline::classifyBuildFailure(log_->tailText()),
                               "xcodebuild archive exited " + std::to_string(archived)};
        co_await fail(std::move(archiveFailure), 1);
        co_return;
    }

    const auto options = run_.stagingDir / "ExportOptions.plist";
    failure = co_await writeExportOptions(team, method);
    if (failure) {
        co_await fail(std::move(*failure), 1);
        co_return;
    }
    logExporting(method, team);

    std::vector<std::string> exportArgs;
    exportArgs.push_back("-exportArchive");
    exportArgs.push_back("-archivePath");
    exportArgs.push_back(archive.string());
    exportArgs.push_back("-exportPath");
    exportArgs.push_back((run_.stagingDir / "export").string());
    exportArgs.push_back("-exportOptionsPlist");
    exportArgs.push_back(options.string());
    exportArgs.push_back("-allowProvisioningUpdates");
    const int exported = co_await runXcodebuild(xcodewire::BUILD_PHASE_EXPORT, std::move(exportArgs));
    if (cancelled()) {
        co_await discardCancelledBuild();
        co_return;
    }
    if (exported != 0) {
        Failure exportFailure{XcodeBuildPipeline::classifyExportFailure(log_->tailText()),
                              "xcodebuild -exportArchive exited " + std::to_string(exported)};
        co_await fail(std::move(exportFailure), 1);
        co_return;
    }

    failure = co_await collect();
    if (failure) {
        co_await fail(std::move(*failure), 1);
        co_return;
    }
    co_await readAppInfo();
    if (cancelled()) {
        co_await discardCancelledBuild();
        co_return;
    }
    build_.set_status(xcodewire::BUILD_STATUS_SUCCESS);
    build_.set_finished_at_ms(BuildFolders::nowMs());
    build_.set_revision(run_.build.revision() + 1);
    failure = co_await finishSucceeded();
    if (failure) {
        co_await fail(std::move(*failure), 2);
        co_return;
    }
    service_->store().registry().finish(run_.buildId);
    co_await pruneSupersededBuilds();
    co_await announce();
    logSucceeded();
}

// The state folder's steps run on the runner within the records' bound: a disk that does not
// answer ends this build with the path it waits on, and the strand serves the family meanwhile.
asio::awaitable<std::optional<XcodePipelineRun::Failure>> XcodePipelineRun::writeExportOptions(
    const std::string& team, xcodewire::ExportMethod method) {
    std::optional<Failure> failure;
    auto write = [options = run_.stagingDir / "ExportOptions.plist", text = XcodeBuildPipeline::exportOptionsPlist(team, method)] {
        xcodeWriteAtomically(options, text);
    };
    try {
        const DiskStep step = buildStateStep(run_.stagingDir);
        co_await runner().run(step, std::move(write));
    } catch (const std::exception& error) {
        failure = Failure{xcodewire::XCODE_ERROR_EXPORT_FAILED, std::string("failed to write ExportOptions.plist: ") + error.what()};
    }
    co_return failure;
}

asio::awaitable<std::optional<XcodePipelineRun::Failure>> XcodePipelineRun::collect() {
    std::optional<Failure> failure;
    XcodeCollected collected;
    auto look = [staging = run_.stagingDir] { return xcodeCollect(staging); };
    try {
        const DiskStep step = buildStateStep(run_.stagingDir);
        collected = co_await runner().run(step, std::move(look));
    } catch (const std::exception& error) {
        collected.code = xcodewire::XCODE_ERROR_EXPORT_FAILED;
        collected.message = std::string("artifact collection failed: ") + error.what();
    }
    if (collected.code) {
        failure = Failure{*collected.code, std::move(collected.message)};
        co_return failure;
    }
    app_ = *collected.app;
    build_.set_size_bytes(collected.size);
    co_return failure;
}

asio::awaitable<std::optional<XcodePipelineRun::Failure>> XcodePipelineRun::finishSucceeded() {
    std::optional<Failure> failure;
    auto finish = [build = build_, app = app_, target = promotionTarget()](platform::CommitGate& gate) {
        return xcodeFinishSucceeded(build, app, target, gate);
    };
    try {
        const DiskStep step = buildStateStep(run_.stagingDir);
        const std::filesystem::path destination = co_await runBuildEndStep(runner(), step, std::move(finish));
        service_->store().registry().recordPromotion(run_.buildId, destination);
    } catch (const std::exception& error) {
        failure = Failure{xcodewire::XCODE_ERROR_EXPORT_FAILED, std::string("promote failed: ") + error.what()};
    }
    co_return failure;
}

// The app's Info.plist comes from the workspace's build: the reader child reads it.
asio::awaitable<void> XcodePipelineRun::readAppInfo() {
    std::filesystem::path file = app_ / "Info.plist";
    const PropertyListReader reader(service_->dependencies().propertyListReader, service_->dependencies().logger);
    auto reading = reader.readStrings(std::move(file), xcodeInfoKeys());
    const std::optional<PropertyListReader::Dictionary> read = co_await unlessCancelled(std::move(reading));
    if (!read) co_return;
    const host::ApplicationInfo info(*read);
    build_.set_bundle_id(info.value(host::ApplicationInfo::bundleIdentifierKey).value_or(""));
    build_.set_version(info.value(host::ApplicationInfo::shortVersionKey).value_or(""));
    build_.set_build_number(info.value(host::ApplicationInfo::buildVersionKey).value_or(""));
    build_.set_build_key(build_.bundle_id() + "." + build_.version() + "-" + build_.build_number());
}

asio::awaitable<void> XcodePipelineRun::pruneSupersededBuilds() {
    if (build_.bundle_id().empty()) co_return;
    const auto sameApp = [this](const xcodewire::Build& old) {
        return old.bundle_id() == build_.bundle_id() && old.version() == build_.version() &&
               old.build_number() == build_.build_number() && old.configuration() == build_.configuration();
    };
    co_await removeSupersededBuilds<xcodewire::Build>(*service_, run_, xcodewire::BuildIndexEvent::CHANGE_DELETED, sameApp,
                                                     "xcode");
}

asio::awaitable<void> XcodePipelineRun::announce() {
    log_->publishStatus(XcodeBuildEvents::statusEventPayload(build_));
    co_await service_->events().publishBuildIndexEvent(run_.userId, build_, xcodewire::BuildIndexEvent::CHANGE_UPDATED,
                                                       run_.fromDevice);
    co_await service_->events().notifyBuildFinished(build_, run_);
}

asio::awaitable<void> XcodePipelineRun::fail(Failure failure, int revisionRaise) {
    build_.set_status(xcodewire::BUILD_STATUS_FAILED);
    build_.set_error_code(failure.code);
    build_.set_error_message(failure.message);
    build_.set_finished_at_ms(BuildFolders::nowMs());
    build_.set_revision(run_.build.revision() + revisionRaise);
    // What the disk lets be kept; the build ends failed either way, with its own message.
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
    if (!kept.problem.empty()) logStateFolderFailure(kept.problem);
    service_->store().registry().finish(run_.buildId);
    co_await announce();
    logFailed(failure);
}

asio::awaitable<void> XcodePipelineRun::discardCancelledBuild() {
    auto discard = [staging = run_.stagingDir] { BuildFolders::removeQuietly(staging); };
    try {
        const DiskStep step = buildStateStep(run_.stagingDir, true);
        co_await runner().run(step, std::move(discard));
    } catch (const std::exception& error) {
        logStateFolderFailure(error.what());
    }
    service_->store().registry().finish(run_.buildId);
    xcodewire::Build discarded = run_.build;
    discarded.set_revision(discarded.revision() + 1);
    co_await service_->events().publishBuildIndexEvent(run_.userId, std::move(discarded),
                                                       xcodewire::BuildIndexEvent::CHANGE_DELETED, run_.fromDevice);
    logCancelled();
}

}  // namespace

asio::awaitable<void> XcodeBuildPipeline::run(std::shared_ptr<XcodeService> service, XcodeBuildRun run) {
    auto pipeline = std::make_shared<XcodePipelineRun>(std::move(service), std::move(run));
    co_await pipeline->execute();
}

std::optional<XcodeBuildPipeline::BuildSettings> XcodeBuildPipeline::parseBuildSettings(const std::string& output) {
    const auto parsed = platform::BoundedJson::parse(output);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    const nlohmann::json& json = *parsed;
    BuildSettings settings;
    for (const auto& element : json) {
        if (!element.is_object()) return std::nullopt;
        const auto found = element.find("buildSettings");
        if (found == element.end() || !found->is_object()) continue;
        std::map<std::string, std::string> entries;
        for (const auto& [key, value] : found->items())
            if (value.is_string()) entries.emplace(key, value.get<std::string>());
        settings.push_back(std::move(entries));
    }
    return settings;
}

std::optional<std::string> XcodeBuildPipeline::selectDevelopmentTeam(const BuildSettings& settings) {
    const auto valueOf = [](const std::map<std::string, std::string>& map, const char* key) -> const std::string* {
        const auto found = map.find(key);
        return found == map.end() ? nullptr : &found->second;
    };
    const auto isApp = [&](const auto& map, const char* key, const char* value) {
        const auto* found = valueOf(map, key);
        return found && *found == value;
    };
    auto app = std::find_if(settings.begin(), settings.end(), [&](const auto& map) {
        return isApp(map, "PRODUCT_TYPE", "com.apple.product-type.application");
    });
    if (app == settings.end())
        app = std::find_if(settings.begin(), settings.end(), [&](const auto& map) { return isApp(map, "WRAPPER_EXTENSION", "app"); });
    const std::string* team = app == settings.end() ? nullptr : valueOf(*app, "DEVELOPMENT_TEAM");
    if (!team)
        for (const auto& map : settings)
            if ((team = valueOf(map, "DEVELOPMENT_TEAM"))) break;
    if (!team || team->empty()) return std::nullopt;
    return *team;
}

xcodewire::ExportMethod XcodeBuildPipeline::effectiveMethod(const std::string& configuration, xcodewire::ExportMethod method) {
    return xcodeLower(configuration) == "debug" ? xcodewire::EXPORT_METHOD_DEVELOPMENT : method;
}

std::string XcodeBuildPipeline::exportOptionsPlist(const std::string& teamId, xcodewire::ExportMethod method) {
    return std::string(PropertyListText::header) + "<dict>\n  <key>method</key><string>" +
           PropertyListText::escaped(xcodeMethodName(method)) +
           "</string>\n  <key>signingStyle</key><string>automatic</string>\n  <key>teamID</key><string>" +
           PropertyListText::escaped(teamId) +
           "</string>\n  <key>stripSwiftSymbols</key><true/>\n  <key>thinning</key><string>&lt;none&gt;</string>\n"
           "</dict>\n</plist>";
}

std::optional<std::filesystem::path> XcodeBuildPipeline::findArchivedApp(const std::filesystem::path& archive) {
    std::error_code error;
    for (std::filesystem::directory_iterator entries(archive / "Products" / "Applications", error), end;
         !error && entries != end; entries.increment(error))
        if (entries->path().extension() == ".app") return entries->path();
    return std::nullopt;
}

void XcodeBuildPipeline::copyAppIcons(const std::filesystem::path& app, const std::filesystem::path& staging) {
    std::vector<std::pair<std::filesystem::path, std::int64_t>> icons;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(app, error), end; !error && entries != end; entries.increment(error)) {
        const auto name = entries->path().filename().string();
        if (name.rfind("AppIcon", 0) == 0 && entries->path().extension() == ".png")
            icons.emplace_back(entries->path(), xcodeFileSizeOrZero(entries->path()));
    }
    if (icons.empty()) return;
    std::stable_sort(icons.begin(), icons.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto options = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(icons.front().first, staging / "icon-57.png", options, error);
    std::filesystem::copy_file(icons.back().first, staging / "icon-512.png", options, error);
}

xcodewire::XcodeError XcodeBuildPipeline::classifyBuildFailure(const std::string& text) {
    const std::string lower = xcodeLower(text);
    if (xcodeHas(lower, "no signing certificate") || xcodeHas(lower, "no certificate") ||
        xcodeHas(lower, "code signing is required"))
        return xcodewire::XCODE_ERROR_NO_SIGNING_IDENTITY;
    if (xcodeHas(lower, "requires a development team") || xcodeHas(lower, "select a development team"))
        return xcodewire::XCODE_ERROR_TEAM_NOT_SELECTED;
    if (xcodeHas(lower, "does not contain a scheme named") || xcodeHas(lower, "scheme not found"))
        return xcodewire::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE;
    if (xcodeHas(lower, "supported destinations") || xcodeHas(lower, "ios simulator"))
        return xcodewire::XCODE_ERROR_SIMULATOR_ONLY_SCHEME;
    return xcodewire::XCODE_ERROR_SCHEME_NOT_ARCHIVEABLE;
}

xcodewire::XcodeError XcodeBuildPipeline::classifyExportFailure(const std::string& text) {
    const std::string lower = xcodeLower(text);
    if (xcodeHas(lower, "no signing certificate")) return xcodewire::XCODE_ERROR_NO_SIGNING_IDENTITY;
    if (xcodeHas(lower, "method") && xcodeHas(lower, "not supported")) return xcodewire::XCODE_ERROR_WRONG_EXPORT_METHOD;
    return xcodewire::XCODE_ERROR_EXPORT_FAILED;
}

std::string XcodeBuildPipeline::versionOverride() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t previous = last.load();
    std::int64_t next = 0;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return "CURRENT_PROJECT_VERSION=" + std::to_string(next);
}

std::string XcodeBuildPipeline::errorCaseName(xcodewire::XcodeError code) {
    return BuildFolders::lowerCamelCase(xcodewire::XcodeError_Name(code), "XCODE_ERROR_");
}

}  // namespace tamzil::host

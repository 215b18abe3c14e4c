// PropertyListReader: runs tamzil-plist-reader on one file and reads back its bounded answer.
#include "Tamzil_Host/AppBuilds/PropertyListReader.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamzil::host {

namespace {

// Paths go into log lines, which are UTF-8.
std::string plistLoggedPath(const std::filesystem::path& path) {
    return platform::UnicodeText::replacingIllFormedSequences(path.string());
}

bool plistReaderAnswered(const ProcessRunnerResult& result) {
    return result.started && !result.timedOut && result.signal == 0 && result.exitCode == 0;
}

std::optional<PropertyListReader::Dictionary> plistReaderEntries(const ProcessRunnerResult& result) {
    if (result.stdout.size() > PropertyListAnswer::sizeLimit) return std::nullopt;
    return PropertyListAnswer::parse(result.stdout);
}

// How a started reader ended without an answer; empty for the one end that is no failure, a file
// that is no property list the reader takes.
std::string plistReaderFailure(const ProcessRunnerResult& result, std::chrono::milliseconds limit) {
    if (result.timedOut) return "still running after its time limit of " + std::to_string(limit.count()) + " ms";
    if (result.signal != 0) return "ended by signal " + std::to_string(result.signal);
    if (result.exitCode == PropertyListAnswer::notAPropertyListStatus) return {};
    const std::string status = "exit status " + std::to_string(result.exitCode);
    if (result.exitCode == PropertyListAnswer::refusedArgumentsStatus) return "refused its arguments (" + status + ")";
    if (result.exitCode == PropertyListAnswer::cannotLimitItselfStatus) return "could not limit itself (" + status + ")";
    if (result.exitCode == PropertyListAnswer::cannotWriteAnswerStatus) return "could not write its answer (" + status + ")";
    return status;
}

// The file is never taken for an option, nor a key for the file.
std::vector<std::string> plistReaderArguments(const std::filesystem::path& file, std::vector<std::string> keys) {
    std::vector<std::string> args;
    args.reserve(keys.size() + 2);
    args.push_back("--");
    args.push_back(file.string());
    for (auto& key : keys) args.push_back(std::move(key));
    return args;
}

ProcessRunner::Options plistReaderOptions(std::chrono::milliseconds limit) {
    ProcessRunner::Options options;
    // The reader needs nothing of the host's environment.
    options.env = std::map<std::string, std::string>{};
    options.timeout = limit;
    options.reportStartFailure = true;
    options.outputLimit = PropertyListAnswer::sizeLimit + 1;
    return options;
}

void logWarning(RemoteLogger* logger, const char* message, const LogMetadata& metadata) {
    if (logger) logger->log("warning", PropertyListReader::logCategory, message, metadata);
}

void logStartFailure(RemoteLogger* logger, const std::filesystem::path& reader, const std::string& error) {
    logWarning(logger, "property-list reader cannot start",
               {{"reader", plistLoggedPath(reader)}, {"error", platform::UnicodeText::replacingIllFormedSequences(error)}});
}

// A reader of another build (the host rebuilt while it runs) refuses this host's arguments, and
// the builds it serves would get empty ids: every failure says which reader and how it ended.
void logReaderFailure(RemoteLogger* logger, const std::filesystem::path& reader, const std::string& end) {
    logWarning(logger, "property-list reader failed", {{"reader", plistLoggedPath(reader)}, {"end", end}});
}

// A value that is not UTF-8 cannot go where the phone reads text: it counts as absent.
void dropValuesNotUtf8(PropertyListReader::Dictionary& values, const std::filesystem::path& file, RemoteLogger* logger) {
    for (auto entry = values.begin(); entry != values.end();) {
        if (platform::UnicodeText::isValidUtf8(entry->second)) {
            ++entry;
            continue;
        }
        logWarning(logger, "property-list value is not UTF-8", {{"key", entry->first}, {"file", plistLoggedPath(file)}});
        entry = values.erase(entry);
    }
}

}  // namespace

PropertyListReader::PropertyListReader(std::filesystem::path program, RemoteLogger* logger,
                                       std::chrono::milliseconds limit)
    : program_(std::move(program)), logger_(logger), timeLimit_(limit) {}

std::optional<std::filesystem::path> PropertyListReader::besideExecutable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.is_absolute()) return std::nullopt;
    return self.parent_path() / programName;
}

boost::asio::awaitable<PropertyListReader::Dictionary> PropertyListReader::readStrings(std::filesystem::path file,
                                                                                       std::vector<std::string> keys) const {
    std::optional<std::filesystem::path> reader = program_;
    if (program_.empty()) reader = besideExecutable();
    if (!reader) {
        logStartFailure(logger_, programName, "the running executable's path is unknown");
        co_return Dictionary{};
    }
    const std::filesystem::path tried = *reader;
    std::vector<std::string> args = plistReaderArguments(file, std::move(keys));
    ProcessRunner::Options options = plistReaderOptions(timeLimit_);
    const ProcessRunnerResult result = co_await ProcessRunner::run(std::move(*reader), std::move(args), std::move(options));
    co_return answerOf(result, tried, file);
}

PropertyListReader::Dictionary PropertyListReader::answerOf(const ProcessRunnerResult& result, const std::filesystem::path& reader,
                                                            const std::filesystem::path& file) const {
    if (!result.started) {
        logStartFailure(logger_, reader, result.stderr);
        return {};
    }
    if (!plistReaderAnswered(result)) {
        if (const auto end = plistReaderFailure(result, timeLimit_); !end.empty()) logReaderFailure(logger_, reader, end);
        return {};
    }
    auto values = plistReaderEntries(result);
    if (!values) {
        logReaderFailure(logger_, reader, "an answer that is not the reader's form");
        return {};
    }
    dropValuesNotUtf8(*values, file, logger_);
    return std::move(*values);
}

}  // namespace tamzil::host

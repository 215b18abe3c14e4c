// PropertyListReader: runs tamzil-plist-reader on one file and reads back its bounded answer.
#include "Tamzil_Host/AppBuilds/PropertyListReader.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace tamzil::host {

namespace {

// Paths go into log lines, which are UTF-8.
std::string plistLoggedPath(const std::filesystem::path& path) {
    return platform::UnicodeText::replacingIllFormedSequences(path.string());
}

PropertyListReader::Dictionary plistReaderEntries(const ProcessRunnerResult& result) {
    if (!result.started || result.timedOut || result.signal != 0 || result.exitCode != 0) return {};
    if (result.stdout.size() > PropertyListAnswer::sizeLimit) return {};
    return PropertyListAnswer::parse(result.stdout).value_or(PropertyListReader::Dictionary{});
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

ProcessRunner::Options plistReaderOptions() {
    ProcessRunner::Options options;
    // The reader needs nothing of the host's environment.
    options.env = std::map<std::string, std::string>{};
    options.timeout = PropertyListReader::timeLimit;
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

PropertyListReader::PropertyListReader(std::filesystem::path program, RemoteLogger* logger)
    : program_(std::move(program)), logger_(logger) {}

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
    ProcessRunner::Options options = plistReaderOptions();
    const ProcessRunnerResult result = co_await ProcessRunner::run(std::move(*reader), std::move(args), std::move(options));
    if (!result.started) logStartFailure(logger_, tried, result.stderr);
    Dictionary values = plistReaderEntries(result);
    dropValuesNotUtf8(values, file, logger_);
    co_return values;
}

}  // namespace tamzil::host

// PropertyListReader: runs tamzil-plist-reader on one file and reads back its bounded answer.
#include "Tamzil_Host/AppBuilds/PropertyListReader.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace tamzil::host {

namespace {

PropertyListReader::Dictionary plistReaderEntries(const ProcessRunnerResult& result) {
    if (!result.started || result.timedOut || result.signal != 0 || result.exitCode != 0) return {};
    if (result.stdout.size() > PropertyListAnswer::sizeLimit) return {};
    return PropertyListAnswer::parse(result.stdout).value_or(PropertyListReader::Dictionary{});
}

// The file is never taken for an option.
std::vector<std::string> plistReaderArguments(const std::filesystem::path& file) {
    std::vector<std::string> args;
    args.push_back("--");
    args.push_back(file.string());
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

std::filesystem::path plistReaderProgram() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto beside = self.parent_path() / PropertyListReader::programName;
    if (!error && std::filesystem::is_regular_file(beside, error)) return beside;
#ifdef TAMZIL_PLIST_READER_BUILT
    return TAMZIL_PLIST_READER_BUILT;
#else
    return beside;
#endif
}

}  // namespace

const std::filesystem::path& PropertyListReader::program() {
    static const std::filesystem::path found = plistReaderProgram();
    return found;
}

boost::asio::awaitable<PropertyListReader::Dictionary> PropertyListReader::readStringDictionary(std::filesystem::path file) {
    std::filesystem::path reader = program();
    std::vector<std::string> args = plistReaderArguments(file);
    ProcessRunner::Options options = plistReaderOptions();
    const ProcessRunnerResult result = co_await ProcessRunner::run(std::move(reader), std::move(args), std::move(options));
    co_return plistReaderEntries(result);
}

}  // namespace tamzil::host

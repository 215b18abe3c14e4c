// Property lists from a workspace or a build product, read by a short-lived child: whatever libplist does with one ends only that child.
#pragma once

#include "Tamzil_Host/AppBuilds/PropertyListAnswer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

class RemoteLogger;
struct ProcessRunnerResult;

class PropertyListReader {
public:
    using Dictionary = PropertyListAnswer::Dictionary;

    // The reader program, built beside tamzil-host.
    static constexpr const char* programName = "tamzil-plist-reader";
    // A reader still running after this long is ended; a list within the limits reads in
    // well under a second.
    static constexpr std::chrono::seconds timeLimit{30};
    static constexpr const char* logCategory = "xcode";

    // program: the reader to run; empty for the one beside the running executable, looked up at
    // each read, so that one put there later is found. logger: told of a reader that cannot start
    // or fails otherwise than on a file that is no property list, and of a value that is not
    // UTF-8 (may be null). limit: how long a reader may run.
    PropertyListReader(std::filesystem::path program, RemoteLogger* logger,
                       std::chrono::milliseconds limit = PropertyListReader::timeLimit);

    // The string values of the given top-level keys of a property-list dictionary (XML or binary);
    // a key whose value is no string, holds a NUL or is not UTF-8 is absent. Empty when the file is
    // unreadable, larger than PropertyListAnswer::fileLimit, not a property list, not a dictionary
    // or nested deeper than PropertyListAnswer::nestingLimit, and whenever the reader fails: ended
    // by a signal or a limit, or not started at all. Awaits the child through its pidfd: no thread
    // waits for it.
    boost::asio::awaitable<Dictionary> readStrings(std::filesystem::path file, std::vector<std::string> keys) const;

    // The reader beside the running executable; nullopt when the executable's path is unknown.
    static std::optional<std::filesystem::path> besideExecutable();

private:
    Dictionary answerOf(const ProcessRunnerResult& result, const std::filesystem::path& reader,
                        const std::filesystem::path& file) const;

    std::filesystem::path program_;
    RemoteLogger* logger_;
    std::chrono::milliseconds timeLimit_;
};

}  // namespace tamzil::host

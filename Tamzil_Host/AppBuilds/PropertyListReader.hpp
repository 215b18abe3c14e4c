// Property lists from a workspace or a build product, read by a short-lived child: whatever libplist does with one ends only that child.
#pragma once

#include "Tamzil_Host/AppBuilds/PropertyListAnswer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace tamzil::host {

class PropertyListReader {
public:
    using Dictionary = PropertyListAnswer::Dictionary;

    // The reader program, built beside tamzil-host.
    static constexpr const char* programName = "tamzil-plist-reader";
    // A reader still running after this long is ended; a list within the limits reads in
    // well under a second.
    static constexpr std::chrono::seconds timeLimit{30};

    // The string-valued top-level entries of a property-list dictionary (XML or binary).
    // Empty when the file is unreadable, larger than PropertyListAnswer::fileLimit, not a
    // property list, not a dictionary or nested deeper than PropertyListAnswer::nestingLimit,
    // and whenever the reader fails: ended by a signal or a limit, or not started at all.
    // Awaits the child through its pidfd: no thread waits for it.
    static boost::asio::awaitable<Dictionary> readStringDictionary(std::filesystem::path file);

    // The reader beside the running executable; where there is none (a test program), the one
    // this build made.
    static const std::filesystem::path& program();
};

}  // namespace tamzil::host

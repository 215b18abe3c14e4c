// The host's login item: registered at launch unless present or switched off, its reads and writes on the disk-work runner.
#pragma once

#include "Platform/Registration/ServiceRegistration.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

namespace tamzil::host {

class DiskWorkRunner;

// Registers the host to start when the user logs in. Reports only by lines on standard output.
// The item's look and its write (the entry's fsync among it) are one step of the disk-work
// runner, charged to the entry's path: a disk that does not answer costs the launch nothing,
// and the step's bound answers with the "unable to register" line.
class LaunchAtLoginService {
public:
    static constexpr std::chrono::milliseconds stepBound{10'000};
    // Makes the item on the runner's thread (the desktop entry reads the program's own path).
    using ItemMaker = std::function<std::shared_ptr<platform::ServiceRegistration>()>;

    // entryPath: absolute, where the item lives (the step's path).
    LaunchAtLoginService(std::filesystem::path entryPath, ItemMaker makeItem, std::ostream& out = std::cout)
        : entryPath_(std::move(entryPath)), makeItem_(std::move(makeItem)), out_(out) {}
    // The desktop session's autostart entry for the running executable.
    static LaunchAtLoginService& shared();

    // Registers unless the item is enabled or the user has switched it off;
    // never unregisters. (The verb "register" is a keyword in C++.)
    boost::asio::awaitable<void> registerAtLogin(std::shared_ptr<DiskWorkRunner> runner);

private:
    // The item's look and, when it is missing, its registration; the line to print.
    static std::string registration(platform::ServiceRegistration& item);

    const std::filesystem::path entryPath_;
    const ItemMaker makeItem_;
    std::ostream& out_;
};

}  // namespace tamzil::host

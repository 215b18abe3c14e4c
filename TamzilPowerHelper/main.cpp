// TamzilPowerHelper: keeps a closed-lid machine awake while the host asks it to.
#include "Platform/Power/PowerHelper.hpp"
#include "Platform/SystemLog/JournaldSystemLog.hpp"
#include "TamzilPowerHelper/PowerHelperDaemon.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

using tamzil::powerhelper::PowerHelperDaemon;

constexpr const char* usage =
    "usage: TamzilPowerHelper --client-uid UID [--socket PATH] [--bus-address ADDRESS] [--log-to-stderr]\n";

// Writes each line to standard error, for a terminal and for tests.
class StandardErrorLog final : public tamzil::platform::SystemLogHandle {
public:
    bool isEnabled(tamzil::platform::SystemLogType) const override { return true; }
    void write(tamzil::platform::SystemLogType, std::string_view line) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
    }
};

std::optional<uid_t> parseUid(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFEul) return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    PowerHelperDaemon::Configuration configuration;
    configuration.socketPath = std::string(tamzil::platform::PowerHelper::socketPath);
    std::optional<uid_t> clientUid;
    bool logToStandardError = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--client-uid" && hasValue) clientUid = parseUid(argv[++i]);
        else if (option == "--socket" && hasValue) configuration.socketPath = argv[++i];
        else if (option == "--bus-address" && hasValue) configuration.busAddress = argv[++i];
        else if (option == "--log-to-stderr") logToStandardError = true;
        else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    // Without the user it was installed for, the helper would serve nobody or anybody.
    if (!clientUid) {
        std::fputs(usage, stderr);
        return 2;
    }
    configuration.clientUid = *clientUid;

    std::shared_ptr<tamzil::platform::SystemLogHandle> log;
    if (logToStandardError) log = std::make_shared<StandardErrorLog>();
    else log = tamzil::platform::JournaldSystemLog().makeHandle(std::string(tamzil::platform::PowerHelper::machServiceName),
                                                                 PowerHelperDaemon::logCategory);
    try {
        PowerHelperDaemon daemon(configuration, log);
        daemon.start();
        daemon.waitForTermination();
    } catch (const std::exception& failure) {
        log->write(tamzil::platform::SystemLogType::error, std::string("cannot start: ") + failure.what());
        return 1;
    }
    return 0;
}

// The tamzil-host program run as a child of the test, its output followed line by line.
#pragma once

#include "TamzilBus/BusConnectionConfig.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tamzil::testing {

// The environment of a host program on loopback stand-ins: a home of its own, no system bus,
// the stand-ins' bus, web API (which also serves the model catalogues) and token key.
struct HostProgramStandIns {
    std::filesystem::path home;
    std::filesystem::path authorities;  // SSL_CERT_FILE
    std::filesystem::path folder;       // where the missing system bus's socket would be
    std::string busUrl;
    std::string webApiUrl;              // the web API's origin, no path
    std::string tokenVerificationKey;
};
std::map<std::string, std::string> hostProgramEnvironment(const HostProgramStandIns& standIns);

class TestP256SigningKey;
// The pairing signature's headers of a call of "phone-1" of "user-1" to the host, signed now.
bus::BusOutgoingHeaders phoneSignedHeaders(const TestP256SigningKey& phoneKey, const std::string& hostId,
                                           const std::string& method, const std::string& payload, const std::string& nonce);

// The processes whose parent is this test, other than the nats-server it runs itself and its own
// child spawner: "<pid> (<comm>)".
std::vector<std::string> strayChildren();
// Ends every stray child of this test with SIGKILL and reaps it, until none is left: an
// orphan's own children come back here as it ends.
void endStrayChildren();

class HostProgram {
public:
    enum class Terminal { none, pty };

    // Starts the program with exactly this environment. With a PTY, standard
    // input, output and error are the PTY; without, input is /dev/null and
    // output and error share one pipe. A descriptor limit becomes the program's
    // RLIMIT_NOFILE, soft and hard.
    HostProgram(const std::string& executable, const std::map<std::string, std::string>& environment,
                Terminal terminal = Terminal::none, std::optional<unsigned> descriptorLimit = std::nullopt);
    ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::vector<std::string> lines() const;
    std::string output() const;
    // The index of the first line from `from` on containing the fragment; throws after the deadline.
    std::size_t waitForLine(const std::string& fragment, std::size_t from = 0,
                            std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // Waits until the output (since the last line break too) ends with the text, for prompts.
    void waitForPrompt(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // Typed into the PTY.
    void type(const std::string& text) const;

    void signal(int number) const;
    // The wait status, nullopt when the program is still running at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline);

private:
    void readOutput();

    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
};

}  // namespace tamzil::testing

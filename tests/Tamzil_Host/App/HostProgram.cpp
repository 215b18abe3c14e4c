// HostProgram: fork and exec with a pipe or a PTY, and a reader thread that gathers the output.
#include "tests/Tamzil_Host/App/HostProgram.hpp"

#include "Platform/Processes/ChildSpawner.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tests/Platform/CryptoTestKeys.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamzil::testing {

bus::BusOutgoingHeaders phoneSignedHeaders(const TestP256SigningKey& phoneKey, const std::string& hostId,
                                           const std::string& method, const std::string& payload, const std::string& nonce) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto statement = bus::SignedRequest::canonicalRequestV1("user-1", hostId, "phone-1", method, payload, now.count(), nonce);
    bus::BusOutgoingHeaders headers;
    headers["X-Pairing-Sig"] = b64(phoneKey.signRaw(statement));
    headers["X-Pairing-Ts"] = std::to_string(now.count());
    headers["X-Pairing-Nonce"] = nonce;
    return headers;
}

std::map<std::string, std::string> hostProgramEnvironment(const HostProgramStandIns& standIns) {
    return {{"HOME", standIns.home.string()},
            {"XDG_DATA_HOME", (standIns.home / "data").string()},
            {"XDG_CONFIG_HOME", (standIns.home / "config").string()},
            {"XDG_CACHE_HOME", (standIns.home / "cache").string()},
            {"PATH", "/usr/bin:/bin"},
            {"SSL_CERT_FILE", standIns.authorities.string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (standIns.folder / "no-system-bus").string()},
            {"TAMZIL_BUS_URL", standIns.busUrl},
            {"TAMZIL_WEB_API_BASE_URL", standIns.webApiUrl},
            {"TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY", standIns.tokenVerificationKey},
            // The usage reports price their tokens; the catalogues stay on loopback.
            {"TAMZIL_MODEL_CATALOGUE_URL", standIns.webApiUrl + "/model-catalogue"},
            {"TAMZIL_MODEL_PRICE_LIST_URL", standIns.webApiUrl + "/model-prices"}};
}

std::vector<std::string> strayChildren() {
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        int parent = 0;
        if (!(stat >> pid >> comm >> state >> parent) || parent != ::getpid()) continue;
        // This test's own spawner lives as long as the test.
        if (comm != "(nats-server)" && std::stoi(pid) != platform::ChildSpawner::pid()) stray.push_back(pid + " " + comm);
    }
    return stray;
}

void endStrayChildren() {
    for (int round = 0; round < 100; ++round) {
        const auto stray = strayChildren();
        if (stray.empty()) return;
        for (const auto& entry : stray) {
            const pid_t pid = std::stoi(entry);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

namespace {

[[noreturn]] void execute(const std::string& executable, const std::map<std::string, std::string>& environment,
                          std::optional<unsigned> descriptorLimit) {
    if (descriptorLimit) {
        const rlimit limit{*descriptorLimit, *descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(127);
}

}  // namespace

HostProgram::HostProgram(const std::string& executable, const std::map<std::string, std::string>& environment,
                         Terminal terminal, std::optional<unsigned> descriptorLimit) {
    if (terminal == Terminal::pty) {
        winsize size{24, 100, 0, 0};
        pid_ = ::forkpty(&output_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) execute(executable, environment, descriptorLimit);
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            ::dup2(pipe[1], 1);
            ::dup2(pipe[1], 2);
            ::setpgid(0, 0);
            execute(executable, environment, descriptorLimit);
        }
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    reader_ = std::thread([this] { readOutput(); });
}

HostProgram::~HostProgram() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
}

void HostProgram::readOutput() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output, or EIO once the PTY's last writer is gone
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] != '\r') text_ += buffer[i];
        changed_.notify_all();
    }
}

std::string HostProgram::output() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::vector<std::string> HostProgram::lines() const {
    std::vector<std::string> result;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::size_t HostProgram::waitForLine(const std::string& fragment, std::size_t from,
                                     std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(mutex_);
    // Checked under the lock that the reader takes, so no output slips between a look and the wait.
    const auto find = [&]() -> std::optional<std::size_t> {
        std::istringstream in(text_);
        std::size_t index = 0;
        for (std::string line; std::getline(in, line); ++index)
            if (index >= from && line.find(fragment) != std::string::npos) return index;
        return std::nullopt;
    };
    for (;;) {
        if (const auto found = find()) return *found;
        if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
            if (const auto found = find()) return *found;
            throw std::runtime_error("no line with \"" + fragment + "\" in time; output:\n" + text_);
        }
    }
}

void HostProgram::waitForPrompt(const std::string& text, std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(mutex_);
    while (!(text_.size() >= text.size() && text_.compare(text_.size() - text.size(), text.size(), text) == 0)) {
        if (changed_.wait_until(lock, until) == std::cv_status::timeout)
            throw std::runtime_error("no prompt \"" + text + "\" in time; output:\n" + text_);
    }
}

void HostProgram::type(const std::string& text) const {
    if (::write(output_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("could not type into the terminal");
}

void HostProgram::signal(int number) const { ::kill(pid_, number); }

std::optional<int> HostProgram::waitForExit(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    // A process descriptor becomes readable when the child ends.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (descriptor < 0) throw std::runtime_error("pidfd_open failed");
    pollfd watch{descriptor, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(deadline.count()));
    ::close(descriptor);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid failed");
    status_ = status;
    return status_;
}

}  // namespace tamzil::testing

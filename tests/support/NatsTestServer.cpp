// The test nats-server: a claimed port outside the ephemeral range, its configuration, and a child that dies with the test.
#include "tests/support/NatsTestServer.hpp"

#include "tests/support/TestCertificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tamzil::testing {
namespace {

constexpr std::string_view readyLine = "Server is ready";

// The kernel's ephemeral range: bind(0) and outgoing connections take their ports from it.
std::pair<int, int> ephemeralRange() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (file >> low >> high && low > 0 && high >= low) return {low, high};
    return {32768, 60999};
}

// Claims the port against every other test server in this network namespace, for as long as
// the returned socket stays open (an abstract name goes with its socket, also when a process dies).
int claimPort(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tamzil-test-nats-port-" + std::to_string(port);
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether nothing holds the loopback port now; bound as the server binds it (address reuse on).
bool loopbackPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A free loopback port outside the ephemeral range, and the claim that keeps it ours: while
// the server is down between a stop and a start, neither another process's bind(0) nor a
// client's source port can take it, and no other test server picks it.
std::pair<int, int> claimFreeLoopbackPort() {
    const auto [low, high] = ephemeralRange();
    std::vector<std::pair<int, int>> ranges;
    if (low - 1 >= 10000) ranges.emplace_back(10000, low - 1);
    if (high + 1 <= 65535) ranges.emplace_back(std::max(high + 1, 1024), 65535);
    if (ranges.empty()) throw std::runtime_error("no loopback ports outside the ephemeral range");
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto& [first, last] = ranges[pick() % ranges.size()];
        const int port = std::uniform_int_distribution<int>(first, last)(pick);
        const int claim = claimPort(port);
        if (claim < 0) continue;
        if (loopbackPortFree(port)) return {port, claim};
        ::close(claim);
    }
    throw std::runtime_error("could not claim a loopback port");
}

// Forks every server from one thread that lasts as long as the test process: a child's
// parent-death signal follows the thread that forked it, and a test may restart its server
// from an I/O thread that ends before the server does.
class Launcher {
public:
    static Launcher& instance() {
        // Never destroyed: its thread must outlive every server.
        static auto* launcher = new Launcher;
        return *launcher;
    }

    // Starts the program with stdout and stderr on outputFd; it is killed when this process ends.
    pid_t spawn(const std::vector<std::string>& arguments, int outputFd) {
        std::packaged_task<pid_t()> task([&] { return forkTied(arguments, outputFd); });
        auto started = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        queued_.notify_one();
        return started.get();
    }

private:
    Launcher() : thread_([this] { serve(); }) {}

    void serve() {
        for (;;) {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return !tasks_.empty(); });
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
    }

    static pid_t forkTied(const std::vector<std::string>& arguments, int outputFd) {
        // Everything the child needs is made before the fork: after it only async-signal-safe calls.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The test process may have died before the signal was asked for.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
            if (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0) ::_exit(127);
            // Nothing else of the test process stays open in the server (a pipe someone reads to its end).
            ::close_range(3, ~0U, 0);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::packaged_task<pid_t()>> tasks_;
    std::thread thread_;
};

std::string randomToken() {
    std::random_device device;
    std::string token = "test-token-";
    for (int i = 0; i < 24; ++i) token += "0123456789abcdef"[device() % 16];
    return token;
}

std::string serverExecutable() {
    if (const char* configured = std::getenv("TAMZIL_NATS_SERVER")) return configured;
    for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "nats-server";
}

}  // namespace

NatsTestServer::NatsTestServer(Transport transport) : NatsTestServer(transport, randomToken()) {}

NatsTestServer::NatsTestServer(Transport transport, std::string token)
    : token_(std::move(token)), tls_(transport == Transport::tls) {
    if (tls_) makeCertificate();
    start();
}

NatsTestServer::~NatsTestServer() {
    stop();
    if (portClaim_ >= 0) ::close(portClaim_);
}

std::string NatsTestServer::url() const { return (tls_ ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(port_); }

std::string NatsTestServer::log() const {
    std::lock_guard lock(mutex_);
    return output_;
}

void NatsTestServer::writeConfiguration() const {
    std::filesystem::create_directories(directory_.path() / "jetstream");
    std::ofstream config(directory_.path() / "nats.conf");
    config << "listen: 127.0.0.1:" << port_ << "\n"
           << "max_payload: " << maxPayload_ << "\n"
           << "authorization { token: \"" << token_ << "\" }\n";
    if (tls_)
        config << "tls {\n  cert_file: \"" << (directory_.path() / "server-cert.pem").string() << "\"\n"
               << "  key_file: \"" << (directory_.path() / "server-key.pem").string() << "\"\n}\n";
    config << "jetstream {\n"
           << "  store_dir: \"" << (directory_.path() / "jetstream").string() << "\"\n"
           << "  max_memory_store: 67108864\n"
           << "  max_file_store: 268435456\n"
           << "}\n";
}

void NatsTestServer::makeCertificate() {
    const auto certificate = TestCertificate::make();
    certificatePem_ = certificate.certificatePem;
    std::ofstream(directory_.path() / "server-cert.pem") << certificate.certificatePem;
    std::ofstream(directory_.path() / "server-key.pem") << certificate.privateKeyPem;
}

void NatsTestServer::start() {
    if (running()) return;
    const bool firstStart = port_ == 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (firstStart) {
            if (portClaim_ >= 0) ::close(portClaim_);
            std::tie(port_, portClaim_) = claimFreeLoopbackPort();
        }
        writeConfiguration();
        if (launchAndWaitUntilReady()) return;
        if (!firstStart) break;  // a restart keeps its port: no other port will do
    }
    throw std::runtime_error("nats-server did not start:\n" + log());
}

bool NatsTestServer::launchAndWaitUntilReady() {
    int pipeFds[2];
    // Close-on-exec: no other child of the test process keeps the output open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string executable = serverExecutable();
    pid_t pid = -1;
    try {
        pid = Launcher::instance().spawn({executable, "-c", (directory_.path() / "nats.conf").string()}, pipeFds[1]);
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    ::close(pipeFds[1]);
    pid_ = pid;
    {
        std::lock_guard lock(mutex_);
        output_.clear();
        outputClosed_ = false;
    }
    reader_ = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });

    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, startDeadline, [this] {
        return output_.find(readyLine) != std::string::npos || outputClosed_;
    }) && output_.find(readyLine) != std::string::npos;
    lock.unlock();
    if (!ready) stop();
    return ready;
}

void NatsTestServer::readOutput(int fd) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

void NatsTestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The output pipe closes when the server exits; give it the start deadline, then force.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, startDeadline, [this] { return outputClosed_; })) ::kill(pid_, SIGKILL);
        lock.unlock();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
}

}  // namespace tamzil::testing

#include "tests/support/NatsTestServer.hpp"

#include "tests/support/TestCertificate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tamzil::testing {
namespace {

constexpr std::string_view readyLine = "Server is ready";

int pickFreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("could not pick a loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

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

NatsTestServer::~NatsTestServer() { stop(); }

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
        if (firstStart) port_ = pickFreeLoopbackPort();
        writeConfiguration();
        if (launchAndWaitUntilReady()) return;
        if (!firstStart) break;  // a restart keeps its port: no other port will do
    }
    throw std::runtime_error("nats-server did not start:\n" + log());
}

bool NatsTestServer::launchAndWaitUntilReady() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string executable = serverExecutable();
    const std::string configPath = (directory_.path() / "nats.conf").string();
    std::vector<char*> argv = {const_cast<char*>(executable.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(configPath.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("could not start " + executable);
    }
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

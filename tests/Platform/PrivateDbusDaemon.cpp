#include "tests/Platform/PrivateDbusDaemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tamzil::testing {

PrivateDbusDaemon::PrivateDbusDaemon() {
    writeConfiguration();
    start();
}

void PrivateDbusDaemon::restart() {
    stop();
    start();
}

void PrivateDbusDaemon::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateDbusDaemon::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PrivateDbusDaemon::start() {
    if (pid_ > 0) return;
    // The socket file of a daemon that went is in the way of the new one's.
    ::unlink((directory_.path() / "bus").c_str());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Its complaints (such as a file limit it may not raise) go to a log of its own.
    const std::string logPath = (directory_.path() / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string configOption = "--config-file=" + (directory_.path() / "bus.conf").string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configOption.c_str()),
                               const_cast<char*>("--print-address"), const_cast<char*>("--nofork"), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        throw std::runtime_error("could not start dbus-daemon");
    }
    address_ = readAddressLine(pipeFds[0]);
    ::close(pipeFds[0]);
    if (address_.empty()) {
        stop();
        throw std::runtime_error("dbus-daemon printed no address");
    }
}

PrivateDbusDaemon::~PrivateDbusDaemon() { stop(); }

void PrivateDbusDaemon::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A paused daemon takes the signal once it runs again.
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void PrivateDbusDaemon::writeConfiguration() const {
    std::ofstream config(directory_.path() / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           << "<busconfig>\n"
           << "  <type>session</type>\n"
           << "  <listen>unix:path=" << (directory_.path() / "bus").string() << "</listen>\n"
           << "  <auth>EXTERNAL</auth>\n"
           << "  <policy context=\"default\">\n"
           << "    <allow send_destination=\"*\"/>\n"
           << "    <allow receive_sender=\"*\"/>\n"
           << "    <allow own=\"*\"/>\n"
           << "  </policy>\n"
           << "</busconfig>\n";
}

// The daemon prints its address once it listens: that line is the ready sign.
std::string PrivateDbusDaemon::readAddressLine(int fd) const {
    const auto deadline = std::chrono::steady_clock::now() + startDeadline;
    std::string output;
    while (output.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "";
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return "";
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return output.substr(0, output.find('\n'));
}

}  // namespace tamzil::testing

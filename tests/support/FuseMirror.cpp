#include "tests/support/FuseMirror.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamzil::testing {

namespace {

std::string readLine(std::FILE* from) {
    std::string line;
    for (int c = std::fgetc(from); c != EOF && c != '\n'; c = std::fgetc(from)) line += static_cast<char>(c);
    return line;
}

}  // namespace

bool FuseMirror::available() {
    static const bool can = [] {
        if (::access(TAMZIL_TEST_FUSE_MIRROR, X_OK) != 0) return false;
        const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0) return false;
        ::close(device);
        try {
            FuseMirror probe;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return can;
}

FuseMirror::FuseMirror() : FuseMirror(std::filesystem::path()) {}

FuseMirror::FuseMirror(std::filesystem::path mountPoint)
    : backing_(directory_.path() / "backing"),
      root_(mountPoint.empty() ? directory_.path() / "mount" : std::move(mountPoint)) {
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(root_);
    mount();
}

void FuseMirror::unmount() { stop(); }

void FuseMirror::mountAgain() {
    if (pid_ > 0) throw std::runtime_error("FuseMirror: still mounted");
    mount();
}

void FuseMirror::mount() {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("FuseMirror: pipe failed");
    const std::string program = TAMZIL_TEST_FUSE_MIRROR;
    const std::string backing = backing_.string();
    const std::string root = root_.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(backing.c_str()),
                            const_cast<char*>(root.c_str()), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("FuseMirror: fork failed");
    if (pid_ == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    commands_ = ::fdopen(toChild[1], "w");
    answers_ = ::fdopen(fromChild[0], "r");
    if (commands_ == nullptr || answers_ == nullptr || readLine(answers_) != "ready") {
        stop();
        throw std::runtime_error("FuseMirror: the mirror did not mount " + root);
    }
}

FuseMirror::~FuseMirror() { stop(); }

void FuseMirror::stop() {
    if (commands_ != nullptr) {
        // Blocked callers go on before the mount goes, so no thread of the test stays in the kernel.
        std::fputs("clear\n", commands_);
        std::fflush(commands_);
        std::fclose(commands_);
        commands_ = nullptr;
    }
    if (pid_ > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    // A mirror that died leaves its mount point "not connected"; take it off whatever holds it.
    ::umount2(root_.c_str(), MNT_DETACH);
    if (answers_ != nullptr) {
        std::fclose(answers_);
        answers_ = nullptr;
    }
}

std::string FuseMirror::ask(const std::string& command) {
    if (commands_ == nullptr) throw std::runtime_error("FuseMirror: stopped");
    std::fputs((command + "\n").c_str(), commands_);
    std::fflush(commands_);
    const std::string answer = readLine(answers_);
    if (answer.rfind("error", 0) == 0 || answer.empty())
        throw std::runtime_error("FuseMirror: " + command + " → " + answer);
    return answer;
}

void FuseMirror::hang(const std::string& operations, const std::string& pathInMount) {
    ask("hang " + operations + " " + pathInMount);
}

void FuseMirror::hangAt(const std::string& operations, const std::string& pathInMount) {
    ask("hang-at " + operations + " " + pathInMount);
}

void FuseMirror::fail(const std::string& operations, int error, const std::string& pathInMount) {
    ask("fail " + operations + " " + std::to_string(error) + " " + pathInMount);
}

void FuseMirror::delay(std::chrono::milliseconds perOperation) { ask("delay " + std::to_string(perOperation.count())); }

void FuseMirror::release() { ask("release"); }

void FuseMirror::clear() { ask("clear"); }

int FuseMirror::blocked() {
    const std::string answer = ask("count");
    // "blocked <n> served <m>"
    return std::stoi(answer.substr(answer.find(' ') + 1));
}

bool FuseMirror::waitUntilBlocked(int count, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (blocked() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tamzil::testing

// A started child program and the host's ends of its pipes: the one spawn behind every non-terminal child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

class ChildLaunch {
public:
    struct Request {
        std::optional<std::filesystem::path> cwd;
        // The whole environment of the child, the host's own when absent; either way with this
        // host instance's entry (HostInstance) in place of any other.
        std::optional<std::map<std::string, std::string>> env;
        // A pipe as standard input; the null device otherwise.
        bool withInput = false;
        // The child leads a new process group.
        bool newProcessGroup = false;
    };

    // Standard output and error are pipes. The child comes from the spawner (ChildSpawner), so
    // it holds its three and nothing of the host's, with every signal at its default. Throws
    // std::system_error when a pipe cannot be made or the spawner cannot start children; once
    // the quit has shut the gate the launch has no pid (ECANCELED). The spawner answers before
    // the child's exec: whether the program runs is told by the start report (ChildStart
    // awaits it), and a program that cannot be started ends with 127.
    static ChildLaunch start(const std::filesystem::path& executable, const std::vector<std::string>& args,
                             const Request& request);

    ChildLaunch(ChildLaunch&& other) noexcept;
    ChildLaunch& operator=(ChildLaunch&&) = delete;
    ~ChildLaunch();

    bool started() const { return pid_ > 0; }
    bool leadsGroup() const { return leadsGroup_; }
    pid_t pid() const { return pid_; }
    // The spawn's error number when the program could not be started.
    int error() const { return error_; }
    // A pidfd of the child (the spawner's, else one opened now); the caller closes it.
    int takePidDescriptor();
    // The host's timer clock (platform::TimerClock) as the start was asked, since its epoch: a
    // bound on the start counts from there.
    std::chrono::steady_clock::duration askedAt() const { return askedAt_; }
    // Hands over the pipe that reads end of file once the program runs and an errno when it
    // could not be started (ChildStart awaits it); -1 when there is none.
    int takeStartReport() { return take(startReport_); }
    // The program was not started after all (its folder or exec failed, or its start passed its
    // bound): the launch has no pid, and its descriptors are closed.
    void recordStartFailure(int error);

    // The host's ends, still owned by the launch (closed with it).
    int stdoutFd() const { return stdout_; }
    int stderrFd() const { return stderr_; }
    // Hands a descriptor over to the caller, who closes it; -1 when there is none.
    int takeStdout() { return take(stdout_); }
    int takeStderr() { return take(stderr_); }
    int takeStdin() { return take(stdin_); }
    // Sends the signal to the child, or to its whole group when it leads one.
    void sendSignal(int signal) const;

private:
    ChildLaunch() = default;
    static int take(int& fd);

    pid_t pid_ = -1;
    int error_ = 0;
    bool leadsGroup_ = false;
    int stdout_ = -1;
    int stderr_ = -1;
    int stdin_ = -1;
    int pidFd_ = -1;
    int startReport_ = -1;
    std::chrono::steady_clock::duration askedAt_{};
};

// Writes what it can of the bytes to a non-blocking pipe without the SIGPIPE of
// a reader that has gone; returns write()'s result with errno kept.
long writeWithoutPipeSignal(int fd, std::string_view bytes);

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int openPidDescriptor(pid_t pid);

}  // namespace tamzil::host

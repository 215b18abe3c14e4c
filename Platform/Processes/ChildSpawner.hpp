// The process every child of the host comes from: forked at start, it holds none of the host's files.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace tamzil::platform {

// A child made by the host itself inherits its descriptors until its exec closes them, and a
// close of a file on a disk that does not answer (a flush on FUSE, a write-back on NFS) holds
// the child before its program ever runs, in a wait no signal ends. So the host forks one small
// process at the very start of main(), before it opens any file or starts any thread (as a
// zygote or a fork server does): it keeps nothing but its end of a socket pair, and makes each
// child on request with the descriptors the request hands it, as a child of the host itself
// (CLONE_PARENT), so the host waits for, signals and sweeps it as before. The spawner replies
// before the child's exec, so a child that hangs in its folder or its program holds neither
// the spawner nor the next start; the child's own exec tells how it went on a pipe.
class ChildSpawner {
public:
    struct Request {
        std::string program;
        std::vector<std::string> argv;
        // "key=value" texts.
        std::vector<std::string> environment;
        // Entered before the exec when not empty.
        std::string directory;
        // A folder that cannot be entered leaves the child in the spawner's (the host's start folder).
        bool directoryMayFail = false;
        // The child's standard input, output and error, lent for the call; -1 is the null device.
        std::array<int, 3> standard{-1, -1, -1};
        bool newProcessGroup = false;
        // A new session whose controlling terminal is the child's standard input.
        bool newSession = false;
    };

    // The child, its descriptors owned by the caller (both close-on-exec).
    struct Child {
        pid_t pid = -1;
        int pidFd = -1;
        // Reads end of file once the program runs; an errno (an int) when its folder or its program
        // could not be entered, before the child exits with 127.
        int startReportFd = -1;
    };

    // Once, at the very top of main(), while the process is single-threaded and holds no file
    // of its own. A later call in the same process does nothing.
    static void start();
    // No start after this; the spawner ends (it holds nothing that can make that wait).
    static void end();
    // The spawner's pid, -1 when there is none: a child of the host that is not one of its starts.
    static pid_t pid();

    // Makes the child. Throws std::system_error when the spawner cannot make it, or has ended
    // (never started, its process gone, or asked from a forked copy of the host).
    static Child spawn(const Request& request);
};

}  // namespace tamzil::platform

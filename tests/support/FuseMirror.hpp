// A folder mirrored through a FUSE file system the test drives: it can hang, slow or fail chosen operations.
#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace tamzil::testing {

// The mount shows what `backing()` holds at `root()`. Rules name operations ("read", "open",
// "getattr", "fsync", "readdir", … or "*") and a path under the mount ("/" for all of it).
// A hung operation blocks in the kernel, as on a dead network mount, until `release()` or the
// fixture ends; the fixture's end always lets every blocked thread go and unmounts.
// Make it on the thread that runs the test: the mirror's process ends with that thread.
class FuseMirror {
public:
    FuseMirror();
    // Mounted at a folder of the test's (made if missing) in place of one of its own.
    explicit FuseMirror(std::filesystem::path mountPoint);
    ~FuseMirror();
    FuseMirror(const FuseMirror&) = delete;
    FuseMirror& operator=(const FuseMirror&) = delete;

    // Whether this machine can mount one (the FUSE device and the right to mount); tests skip without.
    static bool available();

    const std::filesystem::path& backing() const { return backing_; }
    const std::filesystem::path& root() const { return root_; }

    // Operations of those kinds on paths at or under `pathInMount` block until `release()`.
    void hang(const std::string& operations, const std::string& pathInMount = "/");
    // Operations of those kinds on that path itself (none below it) block until `release()`.
    void hangAt(const std::string& operations, const std::string& pathInMount);
    // They answer `error` (an errno) at once.
    void fail(const std::string& operations, int error, const std::string& pathInMount = "/");
    // Every operation first sleeps this long.
    void delay(std::chrono::milliseconds perOperation);
    // The hang rules go and every blocked operation goes on (fail rules and the delay stay).
    void release();
    // Every rule goes.
    void clear();

    // How many operations are blocked on a hang rule now.
    int blocked();
    // Waits until at least that many are blocked; false at the deadline.
    bool waitUntilBlocked(int count, std::chrono::seconds deadline = std::chrono::seconds(30));

    // The file system goes as a network mount's does when its server leaves: every rule goes, the
    // mount is taken off, and `root()` is the empty folder it covered.
    void unmount();
    // Mounted again at the same `root()` over the same backing, with no rule.
    void mountAgain();

private:
    void mount();
    std::string ask(const std::string& command);
    void stop();

    TemporaryDirectory directory_;
    std::filesystem::path backing_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::FILE* commands_ = nullptr;
    std::FILE* answers_ = nullptr;
};

}  // namespace tamzil::testing

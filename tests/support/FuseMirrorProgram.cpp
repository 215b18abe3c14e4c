// A FUSE file system for tests that mirrors a folder and, on command, hangs, slows or fails chosen operations.
//
// Usage: tamzil-test-fuse-mirror <backing folder> <mount point>
// Prints "ready" once mounted, then reads one command a line on standard input and answers each:
//   hang <ops> <prefix>          operations of those kinds on paths under prefix block until released ("ok")
//   hang-at <ops> <path>         operations of those kinds on that path itself block until released ("ok")
//   fail <ops> <errno> <prefix>  they fail with that errno ("ok")
//   delay <ms>                   every operation first sleeps that long ("ok")
//   release                      the hang rules go and every blocked operation goes on ("ok")
//   clear                        every rule goes, blocked operations go on ("ok")
//   count                        "blocked <operations blocked now> served <operations begun>"
// <ops> is "*" or a comma-separated list of names (getattr, readdir, open, read, write, create, fsync,
// rename, unlink, mkdir, rmdir, truncate, readlink, statfs, release, chmod, utimens, symlink, link,
// access, opendir, flush). A prefix "/" names every path. End of input unmounts and exits.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Rule {
    std::vector<std::string> ops;  // empty: every operation
    std::string prefix;
    int failErrno = 0;             // 0: hang
    bool exact = false;            // the prefix's path alone, none below it
};

class Controls {
public:
    void addRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rules_.push_back(std::move(rule));
    }
    void setDelay(int ms) { delayMs_ = ms; }
    void release(bool everything) {
        std::lock_guard lock(mutex_);
        std::vector<Rule> kept;
        if (!everything)
            for (auto& rule : rules_)
                if (rule.failErrno != 0) kept.push_back(rule);
        rules_ = std::move(kept);
        if (everything) delayMs_ = 0;
        ++generation_;
        changed_.notify_all();
    }
    std::string counts() {
        std::lock_guard lock(mutex_);
        return "blocked " + std::to_string(blocked_) + " served " + std::to_string(served_.load());
    }

    // Runs before each operation: 0 to go on, else the negative errno to answer.
    int enter(const char* op, const char* path) {
        ++served_;
        if (const int ms = delayMs_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::unique_lock lock(mutex_);
        for (;;) {
            const Rule* hit = match(op, path);
            if (hit == nullptr) return 0;
            if (hit->failErrno != 0) return -hit->failErrno;
            ++blocked_;
            const auto seen = generation_;
            changed_.wait(lock, [&] { return generation_ != seen; });
            --blocked_;
        }
    }

private:
    const Rule* match(const char* op, const char* path) const {
        const std::string_view p(path);
        for (const auto& rule : rules_) {
            bool opHit = rule.ops.empty();
            for (const auto& name : rule.ops) opHit = opHit || name == op;
            if (!opHit) continue;
            if (rule.exact) {
                if (p == rule.prefix) return &rule;
                continue;
            }
            if (rule.prefix == "/" || p == rule.prefix ||
                (p.size() > rule.prefix.size() && p.substr(0, rule.prefix.size()) == rule.prefix &&
                 p[rule.prefix.size()] == '/'))
                return &rule;
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Rule> rules_;
    std::atomic<int> delayMs_{0};
    std::atomic<long> served_{0};
    int blocked_ = 0;
    unsigned long generation_ = 0;
};

Controls controls;
int backing = -1;

// The backing path of a FUSE path ("/" is the backing folder itself).
std::string rel(const char* path) { return path[1] == '\0' ? std::string(".") : std::string(path + 1); }
int fail() { return -errno; }

#define ENTER(op)                                               \
    if (const int refused = controls.enter(op, path); refused) \
    return refused

int doGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    ENTER("getattr");
    return ::fstatat(backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}
int doAccess(const char* path, int mask) {
    ENTER("access");
    return ::faccessat(backing, rel(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}
int doReadlink(const char* path, char* buffer, size_t size) {
    ENTER("readlink");
    const auto got = ::readlinkat(backing, rel(path).c_str(), buffer, size - 1);
    if (got < 0) return fail();
    buffer[got] = '\0';
    return 0;
}
int doOpendir(const char* path, struct fuse_file_info*) {
    ENTER("opendir");
    return 0;
}
int doReaddir(const char* path, void* out, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, fuse_readdir_flags) {
    ENTER("readdir");
    const int fd = ::openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return fail();
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(out, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(dir);
    return 0;
}
int doMkdir(const char* path, mode_t mode) {
    ENTER("mkdir");
    return ::mkdirat(backing, rel(path).c_str(), mode) == 0 ? 0 : fail();
}
int doUnlink(const char* path) {
    ENTER("unlink");
    return ::unlinkat(backing, rel(path).c_str(), 0) == 0 ? 0 : fail();
}
int doRmdir(const char* path) {
    ENTER("rmdir");
    return ::unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}
int doSymlink(const char* target, const char* path) {
    ENTER("symlink");
    return ::symlinkat(target, backing, rel(path).c_str()) == 0 ? 0 : fail();
}
int doRename(const char* from, const char* to, unsigned int flags) {
    const char* path = from;
    ENTER("rename");
    return ::renameat2(backing, rel(from).c_str(), backing, rel(to).c_str(), flags) == 0 ? 0 : fail();
}
int doLink(const char* from, const char* to) {
    const char* path = from;
    ENTER("link");
    return ::linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0) == 0 ? 0 : fail();
}
int doChmod(const char* path, mode_t mode, struct fuse_file_info*) {
    ENTER("chmod");
    return ::fchmodat(backing, rel(path).c_str(), mode, 0) == 0 ? 0 : fail();
}
int doTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    ENTER("truncate");
    if (fi != nullptr) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
    const int fd = ::openat(backing, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    const int result = ::ftruncate(fd, size) == 0 ? 0 : fail();
    ::close(fd);
    return result;
}
int doUtimens(const char* path, const struct timespec times[2], struct fuse_file_info*) {
    ENTER("utimens");
    return ::utimensat(backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}
int doOpen(const char* path, struct fuse_file_info* fi) {
    ENTER("open");
    const int fd = ::openat(backing, rel(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int doCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    ENTER("create");
    const int fd = ::openat(backing, rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int doRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    ENTER("read");
    const auto got = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return got < 0 ? fail() : static_cast<int>(got);
}
int doWrite(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    ENTER("write");
    const auto put = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return put < 0 ? fail() : static_cast<int>(put);
}
int doStatfs(const char* path, struct statvfs* st) {
    ENTER("statfs");
    return ::fstatvfs(backing, st) == 0 ? 0 : fail();
}
int doFlush(const char* path, struct fuse_file_info*) {
    ENTER("flush");
    return 0;
}
int doRelease(const char* path, struct fuse_file_info* fi) {
    // The descriptor is closed whatever a rule says: the kernel does not wait for a release's answer.
    (void)path;
    ::close(static_cast<int>(fi->fh));
    return 0;
}
int doFsync(const char* path, int dataOnly, struct fuse_file_info* fi) {
    ENTER("fsync");
    const int fd = static_cast<int>(fi->fh);
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}
void* doInit(struct fuse_conn_info*, struct fuse_config* config) {
    // Every look-up and attribute reaches this process, so a rule holds from the moment it is set.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    return nullptr;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = doGetattr;
    ops.readlink = doReadlink;
    ops.mkdir = doMkdir;
    ops.unlink = doUnlink;
    ops.rmdir = doRmdir;
    ops.symlink = doSymlink;
    ops.rename = doRename;
    ops.link = doLink;
    ops.chmod = doChmod;
    ops.truncate = doTruncate;
    ops.open = doOpen;
    ops.read = doRead;
    ops.write = doWrite;
    ops.statfs = doStatfs;
    ops.flush = doFlush;
    ops.release = doRelease;
    ops.fsync = doFsync;
    ops.opendir = doOpendir;
    ops.readdir = doReaddir;
    ops.access = doAccess;
    ops.create = doCreate;
    ops.utimens = doUtimens;
    ops.init = doInit;
    return ops;
}

std::vector<std::string> opNames(const std::string& list) {
    std::vector<std::string> names;
    if (list == "*") return names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "hang" || verb == "hang-at" || verb == "fail") {
        Rule rule;
        rule.exact = verb == "hang-at";
        std::string ops;
        in >> ops;
        rule.ops = opNames(ops);
        if (verb == "fail") in >> rule.failErrno;
        in >> rule.prefix;
        if (!in || rule.prefix.empty() || rule.prefix[0] != '/' || (verb == "fail" && rule.failErrno <= 0))
            return "error: " + line;
        if (rule.prefix.size() > 1 && rule.prefix.back() == '/') rule.prefix.pop_back();
        controls.addRule(std::move(rule));
        return "ok";
    }
    if (verb == "delay") {
        int ms = -1;
        in >> ms;
        if (ms < 0) return "error: " + line;
        controls.setDelay(ms);
        return "ok";
    }
    if (verb == "release" || verb == "clear") {
        controls.release(verb == "clear");
        return "ok";
    }
    if (verb == "count") return controls.counts();
    return "error: " + line;
}

}  // namespace

// A mirror ended by its fixture exits without freeing libfuse's option strings; that is no leak of the code under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <backing folder> <mount point>\n", argv[0]);
        return 2;
    }
    backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror("backing folder");
        return 2;
    }
    char program[] = "tamzil-test-fuse-mirror";
    char* fuseArgv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
    const fuse_operations ops = operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (fs == nullptr || fuse_mount(fs, argv[2]) != 0) {
        std::fprintf(stderr, "cannot mount %s\n", argv[2]);
        return 3;
    }
    std::thread loop([fs] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_cfg_set_idle_threads(config, 64);
        fuse_loop_mt(fs, config);
        fuse_loop_cfg_destroy(config);
    });
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) std::cout << command(line) << std::endl;
    controls.release(true);
    fuse_exit(fs);
    fuse_unmount(fs);
    loop.join();
    fuse_destroy(fs);
    return 0;
}

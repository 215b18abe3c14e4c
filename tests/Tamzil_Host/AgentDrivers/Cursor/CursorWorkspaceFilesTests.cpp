// The Cursor agent's file writes: a replaced file's new content is never open to more readers than its old bits allowed.
#include "Tamzil_Host/AgentDrivers/Cursor/CursorWorkspaceFiles.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace tamzil::drivers {
namespace {

// A seccomp filter of the calling thread alone that stops its fchmod calls until the
// listener it returns lets each go on (-1 where the kernel refuses one).
int workspaceWriteStopChmods() {
#if defined(__x86_64__)
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
#else
    return -1;
#endif
}

// The permission bits of the temporary files beside the target, each as it stands.
std::vector<mode_t> workspaceWriteTemporaryModes(const std::filesystem::path& folder, const std::string& name) {
    std::vector<mode_t> modes;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with("." + name + ".")) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) modes.push_back(info.st_mode & 07777);
    }
    return modes;
}

// The process's umask for one test, given back at its end.
class WorkspaceWriteUmask {
public:
    explicit WorkspaceWriteUmask(mode_t mask) : before_(::umask(mask)) {}
    ~WorkspaceWriteUmask() { ::umask(before_); }
    WorkspaceWriteUmask(const WorkspaceWriteUmask&) = delete;
    WorkspaceWriteUmask& operator=(const WorkspaceWriteUmask&) = delete;

private:
    mode_t before_;
};

TEST(CursorWorkspaceFilesTest, AReplacedFilesNewContentIsOnlyTheOwnersUntilItsBitsAreGiven) {
    // The umask that would leave a new file readable by all.
    const WorkspaceWriteUmask readableByAll(022);
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
        SCOPED_TRACE(std::to_string(mode));
        tamzil::testing::TemporaryDirectory root;
        const auto target = root.path() / "secret.txt";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);

        std::promise<int> listening;
        auto listener = listening.get_future();
        auto writing = std::async(std::launch::async, [&] {
            listening.set_value(workspaceWriteStopChmods());
            CursorWorkspaceFiles::write(root.path().string(), target.string(), "new content");
        });
        const int notifications = listener.get();
        if (notifications < 0) {
            writing.get();
            GTEST_SKIP() << "seccomp user notification is not available here";
        }
        // The one fchmod: what the temporary file's bits were until then.
        std::vector<mode_t> before;
        bool letGo = false;
        pollfd waiting{notifications, POLLIN, 0};
        if (::poll(&waiting, 1, 30'000) == 1) {
            seccomp_notif request{};
            if (::ioctl(notifications, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
                before = workspaceWriteTemporaryModes(root.path(), "secret.txt");
                seccomp_notif_resp response{};
                response.id = request.id;
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                letGo = ::ioctl(notifications, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
            }
        }
        // A call still stopped fails once its listener is closed, so the write always ends.
        ::close(notifications);
        EXPECT_TRUE(letGo) << "the write never changed a mode";
        try {
            writing.get();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before.front() & 077, 0u) << "the temporary file was open to others before its bits were given";
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        std::ifstream in(target);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), "new content");
    }
}

}  // namespace
}  // namespace tamzil::drivers

// The changing fs rows on a disk that hangs: answered failed at their bound, and never carried out once the disk answers.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/support/FuseMirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace tamzil::files::testing {
namespace {

using namespace std::chrono_literals;

// One change on a workspace that holds a.txt ("A"), x.txt ("OLD") and the folder sub.
struct HungChange {
    const char* name;
    const char* method;
    // The request's payload, for the workspace folder.
    std::function<std::string(const std::string& workspace)> payload;
    const char* hungOperations;
    const char* hungUnder;  // in the workspace
    // The path the answer names, for the workspace folder ("" for the folder itself).
    const char* shownPath;
    std::chrono::milliseconds bound;
    // The commit itself was what hung: the answer adds that the change may still land (or, for one
    // that lands piece by piece, that part of it may be done already), and it does; null when not.
    const char* underWay;
    std::vector<std::string> after;
    // What the workspace holds as the change is answered, when the case shows it.
    std::vector<std::string> whenAnswered = {};
};

// What a folder holds, each file as "path=bytes" and each folder as "path/", in order.
std::vector<std::string> contentsOf(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        entries.push_back(entry.is_directory() ? relative + "/" : relative + "=" + readFile(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string writeOf(const std::string& workspace, const std::string& path, const std::string& content) {
    v1::fs::WriteRequest request;
    request.mutable_workspace()->set_cwd(workspace);
    request.set_path(path);
    request.set_content(content);
    return request.SerializeAsString();
}

std::string editOf(const std::string& workspace, const std::string& path, const std::string& content) {
    v1::fs::EditRequest request;
    request.mutable_workspace()->set_cwd(workspace);
    request.set_path(path);
    request.set_command("write");
    request.set_content(content);
    return request.SerializeAsString();
}

std::string renameOf(const std::string& workspace, const std::string& from, const std::string& to) {
    v1::fs::RenameRequest request;
    request.mutable_workspace()->set_cwd(workspace);
    request.set_old_path(from);
    request.set_new_path(to);
    return request.SerializeAsString();
}

std::string deleteOf(const std::string& workspace, const std::string& path) {
    v1::fs::DeleteRequest request;
    request.mutable_workspace()->set_cwd(workspace);
    request.set_path(path);
    return request.SerializeAsString();
}

std::string mkdirOf(const std::string& workspace, const std::string& path) {
    v1::fs::MkdirRequest request;
    request.mutable_workspace()->set_cwd(workspace);
    request.set_path(path);
    return request.SerializeAsString();
}

std::string browseMkdirOf(const std::string& workspace, const std::string& name) {
    v1::fs::BrowseMkdirRequest request;
    request.set_parent(workspace);
    request.set_name(name);
    return request.SerializeAsString();
}

// Each change's disk hangs in one operation, in the kernel as on a dead network mount, until
// it has been answered at its bound on the clock the test steps; then the disk answers. Hung
// before its commit (the temporary's create, a stat), the change never lands and leaves no
// temporary; hung in its commit (the rename, the unlink, the mkdir), the answer says it may
// still land, and it does.
TEST_F(FileServiceTest, AChangeAnsweredFailedAtItsBoundNeverLandsOnceTheDiskAnswers) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const std::vector<std::string> untouched{"a.txt=A", "sub/", "sub/s.txt=S", "x.txt=OLD"};
    const auto quick = FileService::boundForBytes(FileService::quickDiskBound, 0);
    const auto quickForNew = FileService::boundForBytes(FileService::quickDiskBound, 3);
    const auto walking = FileService::longDiskBound;
    const std::vector<HungChange> cases{
        {"write, its temporary's create hung", "write", [](const std::string& w) { return writeOf(w, "x.txt", "NEW"); },
         "create", "", "x.txt", quickForNew, nullptr, untouched},
        {"write, its rename hung", "write", [](const std::string& w) { return writeOf(w, "x.txt", "NEW"); }, "rename", "",
         "x.txt", quickForNew, FileService::mayStillLandText, {"a.txt=A", "sub/", "sub/s.txt=S", "x.txt=NEW"}},
        {"edit, its temporary's create hung", "edit", [](const std::string& w) { return editOf(w, "x.txt", "NEW"); },
         "create", "", "x.txt", walking, nullptr, untouched},
        {"rename, the destination's folder's stat hung", "rename",
         [](const std::string& w) { return renameOf(w, "a.txt", "sub/b.txt"); }, "getattr", "/sub", "a.txt", quick, nullptr,
         untouched},
        {"rename, its rename hung", "rename", [](const std::string& w) { return renameOf(w, "a.txt", "sub/b.txt"); },
         "rename", "", "a.txt", quick, FileService::mayStillLandText, {"sub/", "sub/b.txt=A", "sub/s.txt=S", "x.txt=OLD"}},
        {"delete, its stat hung", "delete", [](const std::string& w) { return deleteOf(w, "x.txt"); }, "getattr",
         "/x.txt", "x.txt", walking, nullptr, untouched},
        {"delete, its unlink hung", "delete", [](const std::string& w) { return deleteOf(w, "x.txt"); }, "unlink", "",
         "x.txt", walking, FileService::mayStillLandText, {"a.txt=A", "sub/", "sub/s.txt=S"}},
        {"mkdir, its look for the folder hung", "mkdir", [](const std::string& w) { return mkdirOf(w, "new/dir"); },
         "getattr", "/new", "new/dir", quick, nullptr, untouched},
        {"mkdir, its mkdir hung", "mkdir", [](const std::string& w) { return mkdirOf(w, "new"); }, "mkdir", "", "new",
         quick, FileService::mayStillLandText, {"a.txt=A", "new/", "sub/", "sub/s.txt=S", "x.txt=OLD"}},
        {"browse_mkdir, its look for the folder hung", "browse_mkdir",
         [](const std::string& w) { return browseMkdirOf(w, "made"); }, "getattr", "/made", "", quick, nullptr, untouched},
        {"delete of a folder, an unlink inside it hung", "delete", [](const std::string& w) { return deleteOf(w, "sub"); },
         "unlink", "/sub", "sub", walking, FileService::partlyLandedText, {"a.txt=A", "x.txt=OLD"}},
        {"delete of a folder, its rmdir hung once its files had gone", "delete",
         [](const std::string& w) { return deleteOf(w, "sub"); }, "rmdir", "/sub", "sub", walking,
         FileService::partlyLandedText, {"a.txt=A", "x.txt=OLD"}, {"a.txt=A", "sub/", "x.txt=OLD"}},
    };
    int index = 0;
    for (const auto& change : cases) {
        SCOPED_TRACE(change.name);
        const std::string folderName = "case-" + std::to_string(index++);
        writeFile(disk.backing() / folderName, "a.txt", "A");
        writeFile(disk.backing() / folderName, "x.txt", "OLD");
        writeFile(disk.backing() / folderName / "sub", "s.txt", "S");
        const std::string workspace = (disk.root() / folderName).string();
        const auto diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, 2, 4});
        const auto changing = FileService::create(
            {mirror, diskWork, &logger, plainLog->makeHandle("app", "FileService"), home.string()});
        disk.hang(change.hungOperations, "/" + folderName + change.hungUnder);

        std::string answer = "answered as done";
        {
            platform::TimerClock::Hold clock;
            auto pending = boost::asio::co_spawn(
                io.context(), changing->methodTable().at(change.method)(change.payload(workspace), {}, "user-1"),
                boost::asio::use_future);
            ASSERT_TRUE(disk.waitUntilBlocked(1));
            ASSERT_TRUE(clock.awaitAndExpire(host::DiskWorkRunner::boundWaitName, 1));
            ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
            try {
                pending.get();
            } catch (const bus::BusError& error) {
                EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
                answer = error.detail();
            }
        }
        const std::string shown = *change.shownPath ? std::string(change.shownPath) : workspace;
        const std::string unanswered = host::DiskWorkRunner::unansweredText(shown, change.bound);
        EXPECT_EQ(answer, change.underWay ? unanswered + change.underWay : unanswered);
        if (!change.whenAnswered.empty()) EXPECT_EQ(contentsOf(disk.backing() / folderName), change.whenAnswered);

        // The disk answers: the step its caller was answered for ends, one way or the other.
        disk.release();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (diskWork->writtenOffOn(workspace) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(diskWork->writtenOffOn(workspace), 0u);
        diskWork->stop();
        EXPECT_EQ(contentsOf(disk.backing() / folderName), change.after);
    }
}

}  // namespace
}  // namespace tamzil::files::testing

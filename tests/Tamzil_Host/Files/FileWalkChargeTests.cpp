// The fs rows on a hung disk reached from a healthy workspace: a walk is charged to each disk it opens, an edit holds its one file.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

namespace tamzil::files::testing {
namespace {

using namespace std::chrono_literals;

// What a row's call ended with: its error's text, or the content of the file it read.
std::string outcomeWithin30s(std::future<bus::BusRpcReply>& pending) {
    if (pending.wait_for(30s) != std::future_status::ready) return "no answer";
    try {
        v1::fs::ReadResponse read;
        read.ParseFromString(pending.get().payload);
        return read.content();
    } catch (const bus::BusError& error) {
        return error.detail();
    }
}

class FileWalkChargeTest : public FileServiceTest {
protected:
    // Two places a disk: as many walks as that fill it.
    static constexpr std::size_t placesPerDisk = 2;

    std::future<bus::BusRpcReply> call(const char* method, std::string payload) {
        return boost::asio::co_spawn(io.context(), onRunner->methodTable().at(method)(std::move(payload), {}, "user-1"),
                                     boost::asio::use_future);
    }
    std::future<bus::BusRpcReply> read(const v1::Workspace& in, const std::string& path) {
        v1::fs::ReadRequest request;
        *request.mutable_workspace() = in;
        request.set_path(path);
        return call("read", request.SerializeAsString());
    }
    std::future<bus::BusRpcReply> readMany(const std::string& path) {
        v1::fs::ReadManyRequest request;
        *request.mutable_workspace() = onDisk;
        request.add_files()->set_path(path);
        return call("read_many", request.SerializeAsString());
    }
    std::future<bus::BusRpcReply> listAll(const std::string& path) {
        v1::fs::LsRequest request;
        *request.mutable_workspace() = onDisk;
        request.set_path(path);
        request.set_recursive(true);
        return call("ls", request.SerializeAsString());
    }

    // The workspace the walks are made in.
    v1::Workspace onDisk = workspace();
    std::shared_ptr<host::DiskWorkRunner> diskWork =
        std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, placesPerDisk, 16});
    std::shared_ptr<FileService> onRunner =
        FileService::create({mirror, diskWork, &logger, plainLog->makeHandle("app", "FileService"), home.string()});
};

// Walks through a link into a hung mount, as many as a disk has places: reads of many files,
// each file charged to the hung mount as it is opened, and recursive listings, each folder
// charged as it is entered. The workspace's own disk still reads at once, and once they are
// written off it is not refused; the hung mount is, at once.
TEST_F(FileWalkChargeTest, WalksThroughALinkAreChargedToTheMountTheyHangOn) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    struct Case {
        const char* name;
        const char* hungOperation;
        // The walk's call, the index-th of its kind; and what the one after the write-off is refused naming.
        std::function<std::future<bus::BusRpcReply>(std::size_t index)> walk;
        std::string refusedShown;
        // Whether the unanswered walk names the folder it was asked for (else the workspace).
        bool namesItsFolder;
    };
    // The index-th folder of the workspace holds a link to a folder of its own on the hung mount.
    const auto folderOf = [](std::size_t index) { return "sub" + std::to_string(index); };
    const std::vector<Case> cases{
        {"read_many", "read", [&](std::size_t index) { return readMany(folderOf(index) + "/link/f.txt"); },
         folderOf(placesPerDisk) + "/link/f.txt", false},
        {"recursive ls", "readdir", [&](std::size_t index) { return listAll(folderOf(index)); },
         folderOf(placesPerDisk) + "/link", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        tamzil::testing::FuseMirror disk;
        tamzil::testing::TemporaryDirectory workspaceFolder;
        onDisk.set_cwd(workspaceFolder.path().string());
        writeFile(workspaceFolder.path(), "a.txt", "healthy");
        for (std::size_t index = 0; index <= placesPerDisk; ++index) {
            const std::string folder = "d" + std::to_string(index);
            writeFile(disk.backing() / "hung" / folder, "f.txt", "never read");
            std::filesystem::create_directories(workspaceFolder.path() / folderOf(index));
            std::filesystem::create_directory_symlink(disk.root() / "hung" / folder,
                                                      workspaceFolder.path() / folderOf(index) / "link");
        }
        disk.hang(row.hungOperation, "/hung");
        diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, placesPerDisk, 16});
        onRunner = FileService::create({mirror, diskWork, &logger, plainLog->makeHandle("app", "FileService"), home.string()});
        const std::shared_ptr<void> letGo(nullptr, [&](void*) {
            disk.release();
            diskWork->stop();
        });
        platform::TimerClock::Hold clock;
        std::vector<std::future<bus::BusRpcReply>> hung;
        for (std::size_t index = 0; index < placesPerDisk; ++index) hung.push_back(row.walk(index));
        ASSERT_TRUE(disk.waitUntilBlocked(static_cast<int>(placesPerDisk)));
        ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, hung.size()));

        auto healthy = read(onDisk, "a.txt");
        EXPECT_EQ(outcomeWithin30s(healthy), "healthy");

        clock.advance(FileService::longDiskBound);
        for (std::size_t index = 0; index < hung.size(); ++index) {
            const std::string shown = row.namesItsFolder ? folderOf(index) : workspaceFolder.path().string();
            EXPECT_EQ(outcomeWithin30s(hung[index]), host::DiskWorkRunner::unansweredText(shown, FileService::longDiskBound));
        }
        auto afterWriteOff = read(onDisk, "a.txt");
        EXPECT_EQ(outcomeWithin30s(afterWriteOff), "healthy");
        auto refused = row.walk(placesPerDisk);
        EXPECT_EQ(outcomeWithin30s(refused), host::DiskWorkRunner::stuckDiskText(row.refusedShown));
        EXPECT_EQ(diskWork->writtenOffOn(disk.root().string()), placesPerDisk);
        EXPECT_EQ(diskWork->writtenOffOn(workspaceFolder.path().string()), 0u);
    }
}

// Edits of one hung file, as many as its disk has places: the first holds the file's place and
// the others wait behind it, so another file of that disk still reads at once.
TEST_F(FileWalkChargeTest, EditsOfOneHungFileHoldOnePlaceOfItsDisk) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    writeFile(disk.backing() / "ws", "hung.txt", "never read");
    writeFile(disk.backing() / "ws", "a.txt", "healthy");
    disk.hang("read", "/ws/hung.txt");
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        disk.release();
        diskWork->stop();
    });
    onDisk.set_cwd((disk.root() / "ws").string());
    platform::TimerClock::Hold clock;
    std::vector<std::future<bus::BusRpcReply>> hung;
    for (std::size_t index = 0; index < placesPerDisk; ++index) {
        v1::fs::EditRequest request;
        *request.mutable_workspace() = onDisk;
        request.set_path("hung.txt");
        request.set_command("write");
        request.set_content("new");
        hung.push_back(call("edit", request.SerializeAsString()));
    }
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, hung.size()));

    auto healthy = read(onDisk, "a.txt");
    EXPECT_EQ(outcomeWithin30s(healthy), "healthy");
    EXPECT_EQ(disk.blocked(), 1);
}

}  // namespace
}  // namespace tamzil::files::testing

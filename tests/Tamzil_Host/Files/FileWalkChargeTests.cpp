// The fs rows on a hung disk reached from a healthy workspace: a walk is charged to each disk it opens, an edit holds its one file.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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
        *request.mutable_workspace() = workspace();
        request.add_files()->set_path(path);
        return call("read_many", request.SerializeAsString());
    }

    const std::shared_ptr<host::DiskWorkRunner> diskWork =
        std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, placesPerDisk, 16});
    const std::shared_ptr<FileService> onRunner =
        FileService::create({mirror, diskWork, &logger, plainLog->makeHandle("app", "FileService"), home.string()});
};

// Reads of many files through a link into a hung mount, as many as a disk has places: each
// file is charged to the hung mount as it is opened, so the workspace's own disk still reads
// at once, and once they are written off it is not refused; the hung mount is, at once.
TEST_F(FileWalkChargeTest, ReadsOfManyFilesThroughALinkAreChargedToTheMountTheyHangOn) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    for (std::size_t index = 0; index <= placesPerDisk; ++index)
        writeFile(disk.backing() / "hung", "f" + std::to_string(index) + ".txt", "never read");
    writeFile(root, "a.txt", "healthy");
    std::filesystem::create_directory_symlink(disk.root() / "hung", root / "link");
    disk.hang("read", "/hung");
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        disk.release();
        diskWork->stop();
    });
    platform::TimerClock::Hold clock;
    std::vector<std::future<bus::BusRpcReply>> hung;
    for (std::size_t index = 0; index < placesPerDisk; ++index)
        hung.push_back(readMany("link/f" + std::to_string(index) + ".txt"));
    ASSERT_TRUE(disk.waitUntilBlocked(static_cast<int>(placesPerDisk)));
    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, hung.size()));

    auto healthy = read(workspace(), "a.txt");
    EXPECT_EQ(outcomeWithin30s(healthy), "healthy");

    clock.advance(FileService::longDiskBound);
    for (auto& pending : hung)
        EXPECT_EQ(outcomeWithin30s(pending), host::DiskWorkRunner::unansweredText(root.string(), FileService::longDiskBound));
    auto afterWriteOff = read(workspace(), "a.txt");
    EXPECT_EQ(outcomeWithin30s(afterWriteOff), "healthy");
    const std::string another = "link/f" + std::to_string(placesPerDisk) + ".txt";
    auto refused = readMany(another);
    EXPECT_EQ(outcomeWithin30s(refused), host::DiskWorkRunner::stuckDiskText(another));
    EXPECT_EQ(diskWork->writtenOffOn(disk.root().string()), placesPerDisk);
    EXPECT_EQ(diskWork->writtenOffOn(root.string()), 0u);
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
    v1::Workspace onDisk;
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

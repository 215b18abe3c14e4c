// Every reader of files a workspace or an agent hands the host, given a link to a FIFO, a link to a device and a 2 GiB file.
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorEditEnrichment.hpp"
#include "Tamzil_Host/AgentDrivers/Cursor/CursorWorkspaceFiles.hpp"
#include "Tamzil_Host/Agents/Usage/UsageRecords.hpp"
#include "Tamzil_Host/Git/ChangeSummaries.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tamzil::platform::WorkspaceFileReader;

// One reader: true when it answered the file with nothing (an empty text, no value or an error).
struct ReaderRow {
    const char* name;
    std::function<bool(const fs::path& root, const fs::path& file)> givesNothing;
};

bool throwsOrEmpty(const std::function<std::string()>& read) {
    try {
        return read().empty();
    } catch (const std::exception&) {
        return true;
    }
}

std::vector<ReaderRow> readers() {
    return {
        {"WorkspaceFileReader::read",
         [](const fs::path&, const fs::path& file) {
             return throwsOrEmpty([&] { return WorkspaceFileReader::read(file, WorkspaceFileReader::manifestLimit).bytes; });
         }},
        {"WorkspaceFileReader::open",
         [](const fs::path&, const fs::path& file) {
             return throwsOrEmpty([&] {
                 auto opened = WorkspaceFileReader::open(file, WorkspaceFileReader::manifestLimit);
                 std::string some(4096, '\0');
                 some.resize(opened.readSome(some.data(), some.size()));
                 return some;
             });
         }},
        {"git workspace diff text",
         [](const fs::path& root, const fs::path& file) {
             return tamzil::git::ChangeSummaries::workingTreeText(root, file.filename().string()).empty();
         }},
        {"project text and manifests",
         [](const fs::path&, const fs::path& file) {
             return !tamzil::project::readUtf8TextFile(file, WorkspaceFileReader::manifestLimit).has_value();
         }},
        {"agent usage files",
         [](const fs::path&, const fs::path& file) { return !tamzil::agents::UsageRecords::readAgentFile(file).has_value(); }},
        {"portless settings",
         [](const fs::path&, const fs::path& file) { return tamzil::host::NetworkHandlers::readTrimmedFile(file).empty(); }},
        {"cursor workspace files",
         [](const fs::path& root, const fs::path& file) {
             return throwsOrEmpty([&] { return tamzil::drivers::CursorWorkspaceFiles::read(root, file, 1 << 20); });
         }},
        {"cursor edit previews",
         [](const fs::path&, const fs::path& file) {
             tamzil::drivers::CursorEditArgs edit{"StrReplace", file.string(), std::string("a"), std::string("b"), std::nullopt};
             return !tamzil::drivers::CursorEditEnrichment::makeFileChange(edit).has_value();
         }},
    };
}

// The read on a thread of its own, let go if it never ends: a read held by the file fails the
// case, not the suite. Nothing when it did not end in 30 s.
std::optional<bool> readWithin(const ReaderRow& row, const fs::path& root, const fs::path& file) {
    auto ended = std::make_shared<std::promise<bool>>();
    auto outcome = ended->get_future();
    std::thread([ended, read = row.givesNothing, root, file] {
        try {
            ended->set_value(read(root, file));
        } catch (...) {
            ended->set_exception(std::current_exception());
        }
    }).detach();
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return outcome.get();
}

}  // namespace

TEST(WorkspaceFileReaders, NoReaderWaitsOnAPipeOrReadsADeviceOrAHugeFile) {
    tamzil::testing::TemporaryDirectory folder;
    const fs::path root = folder.path();
    const auto pipe = root / ".pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(".pipe", root / "piped.txt");
    fs::create_symlink("/dev/zero", root / "zero.txt");
    const auto huge = root / "huge.txt";
    {
        const int file = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ftruncate(file, off_t{2} << 30), 0);  // sparse: 2 GiB of zeros on no disk
        ::close(file);
    }
    const auto plain = root / "plain.txt";
    { std::ofstream(plain) << "a\n"; }

    for (const auto& row : readers()) {
        // A plain small file is still read, so every row can tell the two apart.
        EXPECT_EQ(readWithin(row, root, plain), std::optional<bool>(false)) << row.name;
        for (const auto& file : {root / "piped.txt", root / "zero.txt", huge}) {
            const auto nothing = readWithin(row, root, file);
            if (!nothing) {
                ADD_FAILURE() << row.name << " held the read of " << file;
                const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) ::close(writer);
                continue;
            }
            EXPECT_TRUE(*nothing) << row.name << " answered " << file << " with its bytes";
        }
    }
}

// What the file service suites share: fixture trees on disk, real git, a service on a real thread pool.
#pragma once

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::files::testing {

// Writes bytes to root/relative, making the folders above it.
void writeFile(const std::filesystem::path& root, const std::string& relative, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output, trailing line feed removed
};
// Runs a program (git, sqlite3) with arguments and waits for it.
CommandResult runCommand(const std::vector<std::string>& arguments, const std::filesystem::path& cwd = {});

// A git repository at the folder with an origin remote.
void makeGitRepository(const std::filesystem::path& folder, const std::string& originUrl);

// The failure a call ends with: kind, message and code of a BrokerError, or
// the what() of any other exception (marked "other").
struct Failure {
    std::string message;
    std::string code;  // the wire code, "other" for a non-broker error, "none" when nothing failed
};
Failure failureOf(const std::function<void()>& call);

// HOME, the workspace and files.db all in one temporary folder.
class FileServiceTest : public ::testing::Test {
protected:
    FileServiceTest();
    ~FileServiceTest() override;

    v1::Workspace workspace() const;
    template <class Request>
    Request inWorkspace() const {
        Request request;
        *request.mutable_workspace() = workspace();
        return request;
    }
    std::vector<std::string> plainLines() const { return plainLog->lines(); }
    std::vector<std::string> structuredLines(const std::string& category) const { return structuredLog->lines(category); }

    tamzil::testing::TemporaryDirectory temporary;
    std::filesystem::path home;
    std::filesystem::path root;  // the workspace
    // Outlives the pool: a pool thread may still let go of its hold on the loop after a result is in.
    tamzil::testing::IoThread io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<platform::CapturingSystemLog> plainLog = std::make_shared<platform::CapturingSystemLog>();
    std::shared_ptr<platform::CapturingSystemLog> structuredLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{structuredLog};
    std::shared_ptr<FileMirror> mirror;
    std::shared_ptr<FileService> service;
};

}  // namespace tamzil::files::testing

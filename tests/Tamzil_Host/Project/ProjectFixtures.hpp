// What the project and search suites share: fixture trees on disk and a log that keeps its lines.
#pragma once

#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tamzil::project::testing {

// Writes a file below the root, creating its folders.
void writeFile(const std::filesystem::path& root, const std::string& relative, std::string_view contents);

// A temporary workspace, a blocking pool and a logger whose lines can be read.
class ProjectTest : public ::testing::Test {
protected:
    ProjectTest();
    ~ProjectTest() override;

    void write(const std::string& relative, std::string_view contents) { writeFile(root(), relative, contents); }
    std::string root() const { return workspace.path().string(); }
    std::vector<std::string> logLines() const { return systemLog->lines("search"); }

    tamzil::testing::TemporaryDirectory workspace;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, std::string("test.host")};
};

}  // namespace tamzil::project::testing

// The workspace directory check as a table of request values.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamzil::host {
namespace {

using bus::BusErrorCode;

struct WorkspaceCase {
    std::string cwd;
    std::optional<std::string> resolved;  // relative to the fixture root; nullopt: refused
    std::string message;                  // "<root>" stands for the fixture root
    BusErrorCode code = BusErrorCode::invalidArgument;
};

std::string filled(std::string text, const std::string& root) {
    for (std::size_t at = text.find("<root>"); at != std::string::npos; at = text.find("<root>"))
        text.replace(at, 6, root);
    return text;
}

TEST(WorkspaceCwdTest, AcceptsOrRefusesEachKindOfValue) {
    testing::TemporaryDirectory fixture;
    const std::string root = fixture.path().string();
    std::filesystem::create_directories(fixture.path() / "repo" / "src");
    std::ofstream(fixture.path() / "notes.txt") << "x";
    std::filesystem::create_directory_symlink(fixture.path() / "repo", fixture.path() / "link");

    const std::vector<WorkspaceCase> cases = {
        {"<root>/repo", "<root>/repo", "", {}},
        {"  \t<root>/repo\u00a0 ", "<root>/repo", "", {}},
        {"<root>/repo/./src/../", "<root>/repo", "", {}},
        {"<root>/link", "<root>/link", "", {}},
        {"/", "/", "", {}},
        {"", std::nullopt, "workspace cwd is required", BusErrorCode::invalidArgument},
        {" \t ", std::nullopt, "workspace cwd is required", BusErrorCode::invalidArgument},
        {"local://repo/abc", std::nullopt, "local://repo workspaces are served only by the iOS device",
         BusErrorCode::invalidArgument},
        {"repo/src", std::nullopt, "workspace cwd must be an absolute path", BusErrorCode::invalidArgument},
        {"~/repo", std::nullopt, "workspace cwd must be an absolute path", BusErrorCode::invalidArgument},
        {"<root>/repo/../missing/.", std::nullopt, "workspace cwd does not exist: <root>/missing",
         BusErrorCode::notFound},
        {"<root>/repo\n", std::nullopt, "workspace cwd does not exist: <root>/repo\n", BusErrorCode::notFound},
        {"<root>/notes.txt", std::nullopt, "workspace cwd is not a directory: <root>/notes.txt",
         BusErrorCode::invalidArgument},
        {std::string("<root>/repo\0/x", 14), std::nullopt, "path must not contain a NUL byte",
         BusErrorCode::invalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        const std::string cwd = filled(c.cwd, root);
        if (c.resolved) {
            EXPECT_EQ(resolveWorkspaceCwd(cwd).string(), filled(*c.resolved, root));
            continue;
        }
        try {
            resolveWorkspaceCwd(cwd);
            ADD_FAILURE() << "accepted";
        } catch (const BrokerError& error) {
            EXPECT_EQ(error.kind(), BrokerError::Kind::application);
            EXPECT_EQ(error.message(), filled(c.message, root));
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST(BrokerErrorTest, DescriptionsOfEachKind) {
    EXPECT_STREQ(BrokerError::timeout().what(), "Timed out");
    EXPECT_STREQ(BrokerError::cancelled().what(), "Request was cancelled");
    EXPECT_STREQ(BrokerError::application("no such build", BusErrorCode::notFound).what(), "no such build");
}

}  // namespace
}  // namespace tamzil::host

// fs.ls, fs.tree, fs.browse and fs.env_files over fixture trees with hidden, skipped, linked and odd entries.
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/support/WithoutFileOverrides.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace tamzil::files::testing {
namespace {

void makeEmptyFiles(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const int fd = ::open((folder / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
}

void makeSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

std::vector<std::string> names(const google::protobuf::RepeatedPtrField<v1::fs::LsItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.name() + (item.type() == "directory" ? "/" : ""));
    return result;
}

int countItems(const google::protobuf::RepeatedPtrField<v1::fs::LsItem>& items) {
    int count = 0;
    for (const auto& item : items) count += 1 + countItems(item.children());
    return count;
}

class FileListingTest : public FileServiceTest {
protected:
    std::shared_ptr<FileService> limited(int budget, std::size_t cap,
                                         std::chrono::milliseconds envTime = FileService::envScanTimeLimit) {
        FileService::Dependencies dependencies;
        dependencies.mirror = mirror;
        dependencies.logger = &logger;
        dependencies.homeDirectory = home.string();
        dependencies.lsEntryBudget = budget;
        dependencies.treeEntryCap = cap;
        dependencies.envScanTimeLimit = envTime;
        dependencies.plainLog = plainLog->makeHandle("app.tamzil.Tamzil-Host", "FileService");
        return FileService::create(std::move(dependencies));
    }
    v1::fs::LsResponse ls(const std::string& path, bool recursive = false, std::vector<std::string> ignore = {}) {
        auto request = inWorkspace<v1::fs::LsRequest>();
        request.set_path(path);
        request.set_recursive(recursive);
        for (auto& pattern : ignore) request.add_ignore(pattern);
        return service->ls(request);
    }
    std::set<std::string> tree(const std::string& path, bool includeHidden, v1::fs::TreeResponse* reply = nullptr) {
        auto request = inWorkspace<v1::fs::TreeRequest>();
        request.set_path(path);
        request.set_include_hidden(includeHidden);
        const auto response = service->tree(request);
        if (reply) *reply = response;
        std::set<std::string> entries;
        for (const auto& entry : response.entries())
            entries.insert(entry.type() + ":" + entry.path() + (entry.ext().empty() ? "" : " ." + entry.ext()) +
                           (entry.is_binary() ? " bin" : ""));
        return entries;
    }
};

TEST_F(FileListingTest, ListsOneFolderByNameWithChildCounts) {
    writeFile(root, "b.txt", "");
    writeFile(root, "a.txt", "");
    writeFile(root, ".env", "");
    writeFile(root, "Makefile", "");
    writeFile(root, "src/x.ts", "");
    std::filesystem::create_directories(root / "empty");
    std::filesystem::create_directory_symlink(root / "src", root / "linked");
    std::filesystem::create_symlink(root / "gone", root / "dangling");
    makeSocket(root / "sock");
    writeFile(root, std::string("bad\xff name"), "");

    for (const std::string path : {"", "/", "."}) {
        const auto reply = ls(path);
        EXPECT_EQ(reply.path(), "");
        EXPECT_EQ(names(reply.items()),
                  (std::vector<std::string>{".env", "a.txt", "b.txt", "bad\xef\xbf\xbd name", "empty/", "linked/",
                                            "Makefile", "sock", "src/"}))
            << path;
        EXPECT_EQ(reply.total_items(), reply.items_size());
    }
    const auto reply = ls("");
    for (const auto& item : reply.items()) {
        if (item.name() == "src") {
            EXPECT_EQ(item.child_count(), 1);
        }
        if (item.name() == "empty") {
            EXPECT_TRUE(item.has_child_count() && item.child_count() == 0);
        }
        if (item.type() == "file") {
            EXPECT_FALSE(item.has_child_count()) << item.name();
        }
        EXPECT_EQ(item.children_size(), 0);
    }
    EXPECT_EQ(ls("src").items(0).path(), "src/x.ts");

    EXPECT_EQ(failureOf([&] { ls("/src"); }).message, "path must be relative to root");
    const auto notDirectory = failureOf([&] { ls("a.txt"); });
    EXPECT_EQ(notDirectory.message, "not a directory: a.txt");
    EXPECT_EQ(notDirectory.code, "INVALID_ARGUMENT");
    const auto missing = failureOf([&] { ls("missing"); });
    EXPECT_EQ(missing.message, "not found: missing");
    EXPECT_EQ(missing.code, "NOT_FOUND");
}

TEST_F(FileListingTest, RecursiveListingsIgnorePatternsAndListALinkCycleOnce) {
    writeFile(root, "node_modules/pkg/index.js", "");
    writeFile(root, "app/error.log", "");
    writeFile(root, "app/tmpfile", "");
    writeFile(root, "app/.cache-dir/x", "");
    writeFile(root, "app/main.c", "");
    std::filesystem::create_directory_symlink(root, root / "app" / "up");  // a cycle back to the root

    const auto reply = ls("", true, {"node_modules", "*.log", "tmp*", "*cache*", ""});
    ASSERT_EQ(names(reply.items()), (std::vector<std::string>{"app/"}));
    const auto& app = reply.items(0);
    EXPECT_EQ(names(app.children()), (std::vector<std::string>{"main.c", "up/"}));
    EXPECT_EQ(app.children(1).path(), "app/up");
    EXPECT_EQ(app.children(1).children_size(), 0);
    EXPECT_TRUE(app.children(1).has_child_count());
    EXPECT_EQ(ls("", true, {"*"}).items_size(), 0);
    EXPECT_EQ(ls("", true, {"**"}).items_size(), 0);
}

// A folder that cannot be opened fails the listing with the cause after the folder's path.
TEST_F(FileListingTest, AFolderThatCannotBeOpenedNamesTheCause) {
    writeFile(root, "locked/inside.txt", "");
    std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
    struct Case {
        std::string listed;
        bool recursive;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"locked", false, "failed to read directory: locked: Permission denied"},
        {"", true, "failed to read directory: locked: Permission denied"},
    };
    {
        const tamzil::testing::WithoutFileOverrides asTheOwner;
        for (const auto& [listed, recursive, refusal] : cases) {
            const auto failure = failureOf([&] { ls(listed, recursive); });
            EXPECT_EQ(failure.message, refusal) << "listing '" << listed << "'";
            EXPECT_EQ(failure.code, "INTERNAL");
        }
        // The root's refusal has no folder before its cause.
        std::filesystem::permissions(root, std::filesystem::perms::none);
        EXPECT_EQ(failureOf([&] { ls(""); }).message, "failed to read directory: Permission denied");
    }
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
}

TEST_F(FileListingTest, RecursiveListingStopsAtTheEntryBudget) {
    // a, big and its files take 8 units, c and x the last two; z.txt is cut.
    makeEmptyFiles(root / "a" / "big", 6);
    writeFile(root, "c/x/y", "");
    writeFile(root, "z.txt", "");
    auto request = inWorkspace<v1::fs::LsRequest>();
    request.set_recursive(true);
    const auto reply = limited(10, 100)->ls(request);
    EXPECT_EQ(countItems(reply.items()), 10);
    EXPECT_EQ(names(reply.items()), (std::vector<std::string>{"a/", "c/"}));
    const auto& last = reply.items(1);
    ASSERT_EQ(last.children_size(), 1);
    EXPECT_EQ(last.children(0).children_size(), 0);
    EXPECT_EQ(last.children(0).child_count(), 1);  // it took the last unit of budget
}

TEST_F(FileListingTest, TreeWalksSkipsAndFlags) {
    writeFile(root, "src/a.ts", "");
    writeFile(root, "src/lib/b.ts", "");
    writeFile(root, "README.md", "");
    writeFile(root, "logo.png", "");
    writeFile(root, "Makefile", "");
    writeFile(root, "build", "a file named like a skipped folder");
    for (const std::string skipped : {"node_modules/x.js", ".git/HEAD", "dist/y.js", "Pods/z", ".venv/a", ".next/b"})
        writeFile(root, skipped, "");
    writeFile(root, ".env", "");
    writeFile(root, ".github/workflows/ci.yml", "");
    std::filesystem::create_symlink(root / "README.md", root / "link.md");
    std::filesystem::create_directory_symlink(root / "src", root / "linkdir");
    makeSocket(root / "sock");

    v1::fs::TreeResponse reply;
    const auto visible = tree("", false, &reply);
    EXPECT_EQ(visible, (std::set<std::string>{"folder:src", "folder:src/lib", "file:src/a.ts .ts", "file:src/lib/b.ts .ts",
                                              "file:README.md .md", "file:logo.png .png bin", "file:Makefile",
                                              "file:build"}));
    EXPECT_FALSE(reply.truncated());
    // Folders come first, then files.
    EXPECT_EQ(reply.entries(0).type(), "folder");
    EXPECT_EQ(reply.entries(1).type(), "folder");
    const auto lines = plainLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[FileService.tree] folders=2 files=6 skips=3 truncated=n walk=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("ms (unsorted; client sorts)"), std::string::npos);

    const auto hidden = tree("", true);
    EXPECT_TRUE(hidden.contains("file:.env .env"));
    EXPECT_TRUE(hidden.contains("file:.github/workflows/ci.yml .yml"));
    EXPECT_FALSE(hidden.contains("folder:.git"));
    EXPECT_FALSE(hidden.contains("folder:.venv"));

    EXPECT_EQ(tree("src", false), (std::set<std::string>{"folder:src/lib", "file:src/a.ts .ts", "file:src/lib/b.ts .ts"}));
    EXPECT_TRUE(tree("README.md", false).empty());
    EXPECT_EQ(failureOf([&] { tree("/", false); }).message, "path must be relative to root");
}

TEST_F(FileListingTest, TreeStopsAtTheEntryCap) {
    makeEmptyFiles(root / "d", 9);  // the folder and its files: exactly the cap
    auto request = inWorkspace<v1::fs::TreeRequest>();
    const auto exact = limited(100, 10)->tree(request);
    EXPECT_EQ(exact.entries_size(), 10);
    EXPECT_FALSE(exact.truncated());
    writeFile(root, "d/one-more", "");
    const auto over = limited(100, 10)->tree(request);
    EXPECT_EQ(over.entries_size(), 10);
    EXPECT_TRUE(over.truncated());
}

TEST_F(FileListingTest, BrowseListsAnyFolderFoldersFirst) {
    writeFile(home, "Projects/.env", "");
    std::filesystem::create_directories(home / "Projects" / ".git");
    writeFile(home, "Projects/src/a", "");
    std::filesystem::create_directories(home / "Documents");
    std::filesystem::create_directories(home / "Projects" / "empty");

    v1::fs::BrowseRequest request;
    request.set_path("  ");
    const auto atHome = service->browse(request);
    EXPECT_EQ(atHome.cwd(), home.string());
    EXPECT_EQ(atHome.home(), home.string());
    EXPECT_EQ(atHome.parent(), home.parent_path().string());

    request.set_path("~/Documents/../Projects");
    const auto projects = service->browse(request);
    EXPECT_EQ(projects.cwd(), (home / "Projects").string());
    std::vector<std::string> listed;
    for (const auto& entry : projects.entries())
        listed.push_back(entry.name() + (entry.is_directory() ? "/" : "") + (entry.is_hidden() ? " hidden" : "") +
                         (entry.has_child_count() ? " " + std::to_string(entry.child_count()) : ""));
    EXPECT_EQ(listed, (std::vector<std::string>{".git/ hidden 0", "empty/ 0", "src/ 1", ".env hidden"}));
    EXPECT_EQ(projects.entries(2).full_path(), (home / "Projects" / "src").string());

    request.set_path("/");
    EXPECT_EQ(service->browse(request).parent(), "");
    request.set_path((home / "Projects" / ".env").string());
    const auto failure = failureOf([&] { service->browse(request); });
    EXPECT_EQ(failure.code, "NOT_FOUND");
    EXPECT_NE(failure.message.find("Not a directory"), std::string::npos) << failure.message;
}

TEST_F(FileListingTest, EnvironmentFilesWithTheirRepositories) {
    makeGitRepository(root, "git@github.com:acme/shop.git");
    makeGitRepository(root / "apps" / "web", "https://github.com/acme/web.git");
    for (const std::string file : {".env", ".env.local", ".env.example", "apps/web/.env.production",
                                   "node_modules/pkg/.env", ".github/.env", ".venv/.env", "apps/web/app.env", ".envrc"})
        writeFile(root, file, "X=1\n");
    std::filesystem::create_directory_symlink(root / "apps", root / "apps" / "web" / "loop");

    const auto reply = service->envFiles(inWorkspace<v1::fs::EnvFilesRequest>());
    std::vector<std::string> found;
    for (const auto& file : reply.files())
        found.push_back(file.path() + " " + (file.has_git() ? file.git().owner() + "/" + file.git().name() : "-"));
    const std::string r = root.string();
    EXPECT_EQ(found, (std::vector<std::string>{r + "/.env acme/shop", r + "/.env.local acme/shop", r + "/.envrc acme/shop",
                                               r + "/.github/.env acme/shop",
                                               r + "/apps/web/.env.production acme/web"}));
    const auto lines = plainLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[FileService.envFiles] found=5 walk=", 0), 0u) << lines[0];

    const auto late = failureOf([&] {
        limited(10, 10, std::chrono::milliseconds(0))->envFiles(inWorkspace<v1::fs::EnvFilesRequest>());
    });
    EXPECT_EQ(late.message, "env file scan timed out");
    EXPECT_EQ(late.code, "TIMEOUT");
    const auto afterTimeOut = plainLines();
    ASSERT_EQ(afterTimeOut.size(), 2u) << "a walk cut short still leaves its line";
    EXPECT_EQ(afterTimeOut[1].rfind("[FileService.envFiles] found=", 0), 0u) << afterTimeOut[1];

    tamzil::testing::TemporaryDirectory plain;
    writeFile(plain.path(), "sub/.env", "");
    v1::fs::EnvFilesRequest outside;
    outside.mutable_workspace()->set_cwd(plain.path().string());
    const auto noGit = service->envFiles(outside);
    ASSERT_EQ(noGit.files_size(), 1);
    EXPECT_FALSE(noGit.files(0).has_git());
}

}  // namespace
}  // namespace tamzil::files::testing

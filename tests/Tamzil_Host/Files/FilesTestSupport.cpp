// Fixture trees, child programs and the file service fixture of the file service suites.
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"

#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusErrorCode.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamzil::files::testing {

void writeFile(const std::filesystem::path& root, const std::string& relative, const std::string& bytes) {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

CommandResult runCommand(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
    host::ProcessRunner::Options options;
    if (!cwd.empty()) options.cwd = cwd;
    options.timeout = std::chrono::seconds(20);
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    const auto result = host::ProcessRunner::runBlocking(arguments.front(), rest, options);
    CommandResult out{result.exitCode, result.stdout};
    if (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
    if (result.exitCode != 0) ADD_FAILURE() << arguments.front() << " failed: " << result.stderr;
    return out;
}

void makeGitRepository(const std::filesystem::path& folder, const std::string& originUrl) {
    std::filesystem::create_directories(folder);
    runCommand({"/usr/bin/git", "init", "-q", folder.string()});
    runCommand({"/usr/bin/git", "-C", folder.string(), "remote", "add", "origin", originUrl});
}

Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const host::BrokerError& error) {
        return {error.kind() == host::BrokerError::Kind::application ? error.message() : error.what(),
                std::string(bus::wireString(error.code()))};
    } catch (const bus::BusError& error) {
        return {error.detail(), std::string(bus::wireString(error.code()))};
    } catch (const std::exception& error) {
        return {error.what(), "other"};
    }
    return {"", "none"};
}

FileServiceTest::FileServiceTest() {
    home = temporary.path() / "home";
    root = temporary.path() / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
    ::setenv("HOME", home.c_str(), 1);
    mirror = std::make_shared<FileMirror>(home / ".tamzil" / "files.db");
    FileService::Dependencies dependencies;
    dependencies.mirror = mirror;
    dependencies.logger = &logger;
    dependencies.plainLog = plainLog->makeHandle("app.tamzil.Tamzil-Host", "FileService");
    dependencies.homeDirectory = home.string();
    dependencies.previousRetryPause = std::chrono::milliseconds(200);
    service = FileService::create(std::move(dependencies));
}

FileServiceTest::~FileServiceTest() {
    pool.join();
    mirror->close();
}

v1::Workspace FileServiceTest::workspace() const {
    v1::Workspace workspace;
    workspace.set_cwd(root.string());
    return workspace;
}

}  // namespace tamzil::files::testing

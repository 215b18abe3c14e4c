// The fake container tool's home: its login shell, state folder, tarballs and repository.
#include "tests/Tamzil_Host/Sandboxes/SandboxTestHome.hpp"

#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamzil::host::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ProcessRunnerResult sandboxTestRun(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
    ProcessRunner::Options options;
    options.cwd = cwd;
    options.timeout = 30s;
    options.reportStartFailure = true;
    auto result = ProcessRunner::runBlocking(program, args, options);
    if (result.terminationStatus() != 0)
        throw std::runtime_error(program.string() + " failed: " + result.stderr + result.stdout);
    return result;
}

std::string sandboxTestRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SandboxTestHome::SandboxTestHome() {
    fs::create_directories(home());
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "empty-home");
    fs::create_directories(share());
    writeFile(home() / ".zshrc", "export PATH=\"" + (root() / "bin").string() + ":$PATH\"\n");
    writeFile(root() / "empty-home" / ".zshrc", "export PATH=/usr/bin:/bin\n");
    fs::copy_file(TAMZIL_FAKE_CONTAINER, root() / "bin" / "container");
    fs::permissions(root() / "bin" / "container", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

SandboxTestHome::~SandboxTestHome() {
    // Ends what detached execs left running in the containers, before the folder goes.
    std::error_code error;
    for (const auto& box : fs::directory_iterator(state() / "containers", error)) {
        ProcessRunner::Options options;
        options.timeout = 10s;
        options.reportStartFailure = true;
        const std::vector<std::string> args{"delete", "-f", box.path().filename().string()};
        ProcessRunner::runBlocking(root() / "bin" / "container", args, options);
    }
}

SandboxSettings SandboxTestHome::settings(RemoteLogger* logger, bool withTool) const {
    SandboxSettings settings;
    const fs::path shellHome = withTool ? home() : root() / "empty-home";
    settings.toolEnvironment = [shellHome] {
        auto env = hostEnvironment();
        env["HOME"] = shellHome.string();
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        return env;
    };
    settings.hostVariable = [variables = hostVariables](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    settings.home = home();
    settings.bundledTarball = root() / "bundle" / SandboxSettings::tarballFileName;
    settings.privateFolders = privateFolders();
    settings.busUrl = [url = busUrl] { return url; };
    settings.fallbackBusUrl = [] { return std::string("tls://fallback.example.test:4222"); };
    settings.webApiAddress = [] { return std::string("https://api.example.test"); };
    settings.releaseAddress = (root() / "release.json").string();
    settings.logger = logger;
    return settings;
}

std::vector<std::vector<std::string>> SandboxTestHome::calls() const {
    const std::string log = sandboxTestRead(state() / "calls.log");
    std::vector<std::vector<std::string>> all;
    std::size_t start = 0;
    for (std::size_t end = log.find('\x1e', start); end != std::string::npos; start = end + 1, end = log.find('\x1e', start)) {
        std::vector<std::string> args;
        const std::string record = log.substr(start, end - start);
        std::size_t from = 0;
        for (std::size_t stop = record.find('\x1f', from); stop != std::string::npos; from = stop + 1, stop = record.find('\x1f', from))
            args.push_back(record.substr(from, stop - from));
        all.push_back(std::move(args));
    }
    return all;
}

std::vector<std::vector<std::string>> SandboxTestHome::callsOf(const std::string& first) const {
    std::vector<std::vector<std::string>> matching;
    for (auto& call : calls())
        if (!call.empty() && call.front() == first) matching.push_back(std::move(call));
    return matching;
}

void SandboxTestHome::can(const std::string& name, const std::string& part, const std::string& text) const {
    writeFile(state() / (name + "." + part), text);
}

void SandboxTestHome::addImage(const std::string& image) const { writeFile(state() / "images" / image, "sha256:feed\n"); }

bool SandboxTestHome::containerExists(const std::string& name) const {
    return fs::is_directory(state() / "containers" / name);
}

std::string SandboxTestHome::containerFile(const std::string& name, const std::string& file) const {
    return sandboxTestRead(state() / "containers" / name / file);
}

std::string SandboxTestHome::insideContainer(const std::string& name, const std::string& path) const {
    return sandboxTestRead(state() / "containers" / name / "root" / fs::path(path).relative_path());
}

fs::path SandboxTestHome::makeTarball(int readyDelayMs) const {
    const fs::path source = root() / ("worker-" + std::to_string(readyDelayMs));
    fs::create_directories(source);
    std::string server = "console.log('worker starting for ' + process.env.TAMZIL_DEVICE_ID);\n";
    if (readyDelayMs >= 0)
        server += "setTimeout(() => console.log('broker: ready'), " + std::to_string(readyDelayMs) + ");\n";
    server += "setTimeout(() => process.exit(0), 20000);\n";
    writeFile(source / "server.mjs", server);
    const fs::path folder = root() / ("tarball-" + std::to_string(readyDelayMs));
    fs::create_directories(folder);
    const fs::path tarball = folder / SandboxSettings::tarballFileName;
    sandboxTestRun("/usr/bin/tar", {"-czf", tarball.string(), "-C", source.string(), "server.mjs"}, root());
    return tarball;
}

std::string SandboxTestHome::makeRepository() const {
    const fs::path work = root() / "repo-work";
    fs::create_directories(work);
    writeFile(work / "package.json", "{\"name\":\"app\",\"scripts\":{\"dev\":\"next dev\"}}\n");
    const fs::path git = "/usr/bin/git";
    sandboxTestRun(git, {"init", "-q", "-b", "main"}, work);
    sandboxTestRun(git, {"add", "package.json"}, work);
    sandboxTestRun(git, {"-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q", "-m", "app"}, work);
    sandboxTestRun(git, {"clone", "-q", "--bare", work.string(), (share() / "repo.git").string()}, root());
    return "file:///srv/share/repo.git";
}

bool SandboxTestHome::scratchRootWorks() {
    ProcessRunner::Options options;
    options.timeout = 10s;
    options.reportStartFailure = true;
    const std::vector<std::string> args =
        ::geteuid() == 0 ? std::vector<std::string>{"--mount", "--propagation", "private", "true"}
                         : std::vector<std::string>{"--user", "--map-root-user", "--mount", "--propagation", "private", "true"};
    return ProcessRunner::runBlocking("/usr/bin/unshare", args, options).terminationStatus() == 0;
}

void SandboxTestHome::writeFile(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tamzil::host::testing

// AndroidDiscovery: one bounded find for settings files, then settings and build scripts read as text.
#include "Tamzil_Host/AppBuilds/AndroidDiscovery.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"
#include "Tamzil_Host/AppBuilds/BuildProjectSearch.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tamzil::host {

namespace {

constexpr std::size_t androidProjectLimit = 20;
// Settings files and build scripts are small; past this a file is not one.
constexpr std::size_t androidScriptLimit = 4 * 1'048'576;

std::optional<std::string> readAndroidText(const std::filesystem::path& file) {
    try {
        return platform::WorkspaceFileReader::read(file.string(), androidScriptLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> androidFirstExisting(const std::filesystem::path& directory, const char* first,
                                                          const char* second) {
    if (BuildFolders::existsQuietly(directory / first)) return directory / first;
    if (BuildFolders::existsQuietly(directory / second)) return directory / second;
    return std::nullopt;
}

std::size_t androidGraphemeCount(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text.size();
    graphemes->setText(unicode);
    std::size_t count = 0;
    while (graphemes->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::vector<std::string> androidGradlePieces(std::string_view gradlePath) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= gradlePath.size()) {
        const auto end = gradlePath.find(':', start);
        const auto stop = end == std::string_view::npos ? gradlePath.size() : end;
        if (stop > start) pieces.emplace_back(gradlePath.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

bool isModulePathCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
}

// Every quoted ":<letters, digits, _ . : ->" in the text, in order: the module-path expression
// ["'](:[A-Za-z0-9_.:-]+)["'] matched left to right without overlap.
std::vector<std::string> androidQuotedModulePaths(const std::string& text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        if ((text[at] == '"' || text[at] == '\'') && at + 1 < text.size() && text[at + 1] == ':') {
            auto end = at + 1;
            while (end < text.size() && isModulePathCharacter(text[end])) ++end;
            if (end > at + 2 && end < text.size() && (text[end] == '"' || text[end] == '\'')) {
                found.push_back(text.substr(at + 1, end - at - 1));
                at = end + 1;
                continue;
            }
        }
        ++at;
    }
    return found;
}

// rootProject.name\s*=\s*["']([^"']+)["']: the first such assignment's value.
std::optional<std::string> androidProjectName(const std::string& text) {
    static const std::string key = "rootProject.name";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        auto i = at + key.size();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
        const auto start = i + 1;
        auto end = start;
        while (end < text.size() && text[end] != '"' && text[end] != '\'') ++end;
        if (end > start && end < text.size()) return text.substr(start, end - start);
    }
    return std::nullopt;
}

bool androidIsInside(const std::string& path, const std::string& base) {
    return path == base || base == "/" || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

}  // namespace

const std::vector<std::string>& AndroidDiscovery::skippedDirectoryNames() {
    static const std::vector<std::string> names = {".git",   ".gradle", ".idea",  "node_modules", ".next",    "dist",
                                                   "build",  "out",     ".build", "vendor",       ".turbo",   "target",
                                                   ".venv",  "venv",    "coverage", ".cache",     ".yarn",    ".pnpm-store"};
    return names;
}

std::string AndroidDiscovery::findCommand(const std::filesystem::path& root) {
    return BuildProjectSearch::command(
        root, 6, skippedDirectoryNames(),
        "-type f \\( -name \"settings.gradle\" -o -name \"settings.gradle.kts\" \\) -print0 | \\\n  head -z -n 40");
}

boost::asio::awaitable<std::vector<std::filesystem::path>> AndroidDiscovery::findSettingsFolders(std::filesystem::path root) {
    std::string command = findCommand(root);
    const std::vector<std::string> lines = co_await BuildProjectSearch::run(std::move(command), root);
    std::vector<std::filesystem::path> folders;
    std::set<std::string> seen;
    for (const auto& line : lines) {
        auto directory = standardizedBuildPath(std::filesystem::path(line).parent_path());
        if (seen.insert(directory.string()).second) folders.push_back(std::move(directory));
    }
    co_return folders;
}

std::vector<std::filesystem::path> AndroidDiscovery::gradleProjects(const std::vector<std::filesystem::path>& settingsFolders) {
    std::vector<std::filesystem::path> kept;
    for (const auto& directory : settingsFolders)
        if (BuildFolders::existsQuietly(directory / "gradlew")) kept.push_back(directory);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return androidGraphemeCount(a.string()) < androidGraphemeCount(b.string());
    });
    if (kept.size() > androidProjectLimit) kept.resize(androidProjectLimit);
    return kept;
}

std::optional<std::filesystem::path> AndroidDiscovery::settingsFile(const std::filesystem::path& directory) {
    return androidFirstExisting(directory, "settings.gradle.kts", "settings.gradle");
}

std::optional<std::filesystem::path> AndroidDiscovery::moduleBuildFile(const std::filesystem::path& directory) {
    return androidFirstExisting(directory, "build.gradle.kts", "build.gradle");
}

bool AndroidDiscovery::isApplicationBuildScript(std::string_view text) {
    return text.find("com.android.application") != std::string_view::npos ||
           text.find("libs.plugins.android.application") != std::string_view::npos;
}

std::optional<std::filesystem::path> AndroidDiscovery::moduleDirectory(const std::filesystem::path& project,
                                                                      std::string_view gradlePath) {
    auto directory = project;
    for (const auto& piece : androidGradlePieces(gradlePath)) {
        if (piece == "." || piece == "..") return std::nullopt;
        directory /= piece;
    }
    return directory;
}

std::vector<std::string> AndroidDiscovery::applicationModules(const std::filesystem::path& project,
                                                              const std::string& settingsText) {
    const auto isApplicationModule = [&](const std::string& gradlePath) {
        const auto directory = moduleDirectory(project, gradlePath);
        const auto script = directory ? moduleBuildFile(*directory) : std::nullopt;
        const auto text = script ? readAndroidText(*script) : std::nullopt;
        return text && platform::UnicodeText::isValidUtf8(*text) && isApplicationBuildScript(*text);
    };
    std::vector<std::string> modules;
    std::set<std::string> seen;
    for (const auto& candidate : androidQuotedModulePaths(settingsText))
        if (seen.insert(candidate).second && isApplicationModule(candidate)) modules.push_back(candidate);
    if (modules.empty() && isApplicationModule(":app")) modules.push_back(":app");
    std::sort(modules.begin(), modules.end(), [](const std::string& a, const std::string& b) {
        if ((a == ":app") != (b == ":app")) return a == ":app";
        return a < b;
    });
    return modules;
}

std::string AndroidDiscovery::relativeProjectPath(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string full = standardizedBuildPath(path).string();
    const std::string base = standardizedBuildPath(root).string();
    if (full == base) return ".";
    if (full.size() > base.size() + 1 && full.compare(0, base.size(), base) == 0 && full[base.size()] == '/')
        return full.substr(base.size() + 1);
    return standardizedBuildPath(path).filename().string();
}

v1::android::Project AndroidDiscovery::describeProject(const std::filesystem::path& directory,
                                                       const std::filesystem::path& root) {
    const auto settings = settingsFile(directory);
    const std::string text = settings ? readAndroidText(*settings).value_or("") : std::string();
    v1::android::Project project;
    project.set_path(relativeProjectPath(directory, root));
    project.set_name(androidProjectName(text).value_or(standardizedBuildPath(directory).filename().string()));
    project.set_wrapper_path(relativeProjectPath(directory / "gradlew", root));
    const auto modules = applicationModules(directory, text);
    for (const auto& gradlePath : modules) {
        auto* module = project.add_modules();
        module->set_gradle_path(gradlePath);
        const auto pieces = androidGradlePieces(gradlePath);
        module->set_name(pieces.empty() ? gradlePath : pieces.back());
        module->add_variants("debug");
        module->add_variants("release");
        module->set_default_variant("debug");
    }
    if (std::find(modules.begin(), modules.end(), ":app") != modules.end())
        project.set_default_module_path(":app");
    else if (!modules.empty())
        project.set_default_module_path(modules.front());
    return project;
}

std::filesystem::path AndroidDiscovery::resolvedRoot(const std::filesystem::path& root) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(root, error);
    return standardizedBuildPath(error ? root : resolved);
}

std::filesystem::path AndroidDiscovery::resolveProjectDirectory(const std::filesystem::path& root, std::string_view projectPath) {
    const std::string value(platform::UnicodeText::trimWhitespaceAndNewlines(projectPath));
    const auto base = resolvedRoot(root);
    if (value.empty() || value == ".") return base;
    if (value.front() == '/' || value.front() == '~')
        throw BrokerError::application("project_path must be workspace-relative", bus::BusErrorCode::invalidArgument);
    refuseNulByte(value);
    const auto candidate = resolvedRoot(base / value);
    if (!androidIsInside(candidate.string(), base.string()))
        throw BrokerError::application("project_path escapes workspace root", bus::BusErrorCode::invalidArgument);
    return candidate;
}

boost::asio::awaitable<v1::android::ListResponse> AndroidDiscovery::listProjects(std::shared_ptr<DiskWorkRunner> runner,
                                                                               std::filesystem::path root) {
    const DiskStep rootStep{root.string(), root.string(), workspaceCheckBound};
    const std::filesystem::path base = co_await runner->run(rootStep, [root] { return resolvedRoot(root); });
    const std::vector<std::filesystem::path> folders = co_await findSettingsFolders(base);
    // What lies below the root, the wrappers' checks among it: the step shares its path with the
    // workspace's other steps.
    const DiskStep step{base.string(), base.string(), workspaceCheckBound, true};
    v1::android::ListResponse response = co_await runner->run(step, [folders, base] {
        v1::android::ListResponse described;
        for (const auto& directory : gradleProjects(folders)) *described.add_projects() = describeProject(directory, base);
        return described;
    });
    co_return response;
}

}  // namespace tamzil::host

// XcodeDiscovery: find(1) for containers, then the scheme folders, member lists and project files read as text.
#include "Tamzil_Host/AppBuilds/XcodeDiscovery.hpp"

#include "Tamzil_Host/AppBuilds/BuildProjectSearch.hpp"
#include "Tamzil_Host/AppBuilds/BuildWorkspaceKey.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"

#include <algorithm>
#include <cctype>

namespace tamzil::host {

namespace {

constexpr std::size_t xcodeContainerLimit = 20;
// The members read from one workspace: a listing shows far fewer projects than this.
constexpr std::size_t xcodeWorkspaceMemberLimit = 40;

// Project files of large apps reach a few MiB; anything past this is not one.
constexpr std::size_t xcodeProjectFileLimit = 32 * 1'048'576;

std::optional<std::string> readXcodeText(const std::filesystem::path& file) {
    try {
        return platform::WorkspaceFileReader::read(file.string(), xcodeProjectFileLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isBundleIdentifierCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool xcodeStartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string withoutExtension(const std::filesystem::path& path) {
    return (path.parent_path() / path.stem()).string();
}

void addSchemeFiles(const std::filesystem::path& folder, std::set<std::string>& names) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries)
        if (entry.path().extension() == ".xcscheme") names.insert(entry.path().stem().string());
}

}  // namespace

const std::vector<std::string>& XcodeDiscovery::prunedDirectoryNames() {
    static const std::vector<std::string> names = {
        ".git", "node_modules", ".next", "dist",   "build",    "out",   ".build",      "DerivedData", "Pods",   "vendor",
        ".turbo", "target",     ".venv", "venv",   "coverage", ".cache", ".yarn",      ".pnpm-store", ".gradle", "Carthage"};
    return names;
}

std::string XcodeDiscovery::findCommand(const std::filesystem::path& root, std::optional<int> maxDepth) {
    return BuildProjectSearch::command(root, maxDepth, prunedDirectoryNames(),
                                       R"(-type d \( -name "*.xcodeproj" -o -name "*.xcworkspace" \) -print0 |   head -z -n 40)");
}

boost::asio::awaitable<std::vector<std::filesystem::path>> XcodeDiscovery::findContainers(std::filesystem::path root,
                                                                                         std::optional<int> maxDepth) {
    std::string command = findCommand(root, maxDepth);
    const std::vector<std::string> lines = co_await BuildProjectSearch::run(std::move(command), std::move(root));
    std::vector<std::filesystem::path> found(lines.begin(), lines.end());
    co_return found;
}

std::vector<std::filesystem::path> XcodeDiscovery::filterContainers(const std::vector<std::filesystem::path>& found) {
    std::vector<std::filesystem::path> kept;
    for (const auto& container : found) {
        const std::string parent = container.parent_path().string();
        if (parent.find(".xcodeproj") == std::string::npos && parent.find(".xcworkspace") == std::string::npos)
            kept.push_back(container);
    }
    std::set<std::string> workspaces;
    for (const auto& container : kept)
        if (container.extension() == ".xcworkspace") workspaces.insert(withoutExtension(container));
    std::erase_if(kept, [&](const std::filesystem::path& container) {
        return container.extension() != ".xcworkspace" && workspaces.contains(withoutExtension(container));
    });
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.string().size() < b.string().size();
    });
    if (kept.size() > xcodeContainerLimit) kept.resize(xcodeContainerLimit);
    return kept;
}

std::string XcodeDiscovery::relativeProjectPath(const std::filesystem::path& container, const std::filesystem::path& root) {
    const std::string path = standardizedBuildPath(container).string();
    const std::string base = standardizedBuildPath(root).string();
    if (path == base) return std::string();
    if (xcodeStartsWith(path, base + "/")) return path.substr(base.size() + 1);
    return standardizedBuildPath(container).filename().string();
}

std::string XcodeDiscovery::bundleIdentifier(const std::filesystem::path& container) {
    if (container.extension() != ".xcodeproj") return std::string();
    const auto text = readXcodeText(container / "project.pbxproj");
    if (!text) return std::string();
    // The first "PRODUCT_BUNDLE_IDENTIFIER = <letters, digits, dots, hyphens>;" in the file.
    static const std::string key = "PRODUCT_BUNDLE_IDENTIFIER = ";
    for (auto at = text->find(key); at != std::string::npos; at = text->find(key, at + 1)) {
        auto end = at + key.size();
        while (end < text->size() && isBundleIdentifierCharacter((*text)[end])) ++end;
        if (end > at + key.size() && end < text->size() && (*text)[end] == ';')
            return text->substr(at + key.size(), end - at - key.size());
    }
    return std::string();
}

void XcodeDiscovery::collectSchemes(const std::filesystem::path& container, std::set<std::string>& names) {
    addSchemeFiles(container / "xcshareddata" / "xcschemes", names);
    std::error_code error;
    std::filesystem::directory_iterator users(container / "xcuserdata", error);
    if (error) return;
    for (const auto& entry : users)
        if (entry.path().extension() == ".xcuserdatad") addSchemeFiles(entry.path() / "xcschemes", names);
}

std::vector<std::filesystem::path> XcodeDiscovery::workspaceMembers(const std::filesystem::path& workspace) {
    const auto text = readXcodeText(workspace / "contents.xcworkspacedata");
    if (!text) return {};
    static const std::string marker = "location = \"";
    std::vector<std::filesystem::path> members;
    for (auto at = text->find(marker); at != std::string::npos && members.size() < xcodeWorkspaceMemberLimit;) {
        const auto start = at + marker.size();
        const auto next = text->find(marker, start);
        const std::string piece = text->substr(start, next == std::string::npos ? std::string::npos : next - start);
        at = next;
        const auto quote = piece.find('"');
        if (quote == std::string::npos) continue;
        std::string value = piece.substr(0, quote);
        for (const char* prefix : {"group:", "container:", "self:", "absolute:"})
            if (xcodeStartsWith(value, prefix)) value.erase(0, std::string(prefix).size());
        if (value.size() >= 10 && value.compare(value.size() - 10, 10, ".xcodeproj") == 0)
            members.push_back(standardizedBuildPath(workspace.parent_path() / value));
    }
    return members;
}

std::vector<std::string> XcodeDiscovery::containerSchemes(const std::filesystem::path& container) {
    std::set<std::string> names;
    collectSchemes(container, names);
    if (container.extension() == ".xcworkspace")
        for (const auto& member : workspaceMembers(container)) collectSchemes(member, names);
    return {names.begin(), names.end()};
}

boost::asio::awaitable<v1::xcode::ListResponse> XcodeDiscovery::listProjects(std::shared_ptr<DiskWorkRunner> runner,
                                                                             std::filesystem::path root) {
    std::vector<std::filesystem::path> found = co_await findContainers(root, 6);
    std::vector<std::filesystem::path> containers = filterContainers(found);
    if (containers.empty()) {
        found = co_await findContainers(root, std::nullopt);
        containers = filterContainers(found);
    }
    // What lies below the root: the step shares its path with the workspace's other steps.
    const DiskStep step{root.string(), root.string(), workspaceCheckBound, true};
    v1::xcode::ListResponse response =
        co_await runner->run(step, [containers, root] { return describe(containers, root); });
    co_return response;
}

v1::xcode::ListResponse XcodeDiscovery::describe(const std::vector<std::filesystem::path>& containers,
                                                 const std::filesystem::path& root) {
    v1::xcode::ListResponse response;
    for (const auto& container : containers) {
        auto* project = response.add_projects();
        project->set_path(relativeProjectPath(container, root));
        project->set_name(container.stem().string());
        const bool workspace = container.extension() == ".xcworkspace";
        project->set_kind(workspace ? v1::xcode::PROJECT_KIND_XCWORKSPACE : v1::xcode::PROJECT_KIND_XCODEPROJ);
        const auto schemes = containerSchemes(container);
        for (const auto& scheme : schemes) project->add_schemes(scheme);
        if (std::find(schemes.begin(), schemes.end(), project->name()) != schemes.end())
            project->set_default_scheme(project->name());
        else if (!schemes.empty())
            project->set_default_scheme(schemes.front());
        project->set_bundle_id(bundleIdentifier(container));
    }
    if (std::filesystem::path package = root / "Package.swift"; std::filesystem::exists(std::filesystem::symlink_status(package))) {
        auto* entry = response.add_projects();
        entry->set_path("Package.swift");
        entry->set_name(standardizedBuildPath(root).filename().string());
        entry->set_kind(v1::xcode::PROJECT_KIND_SPM_PACKAGE);
    }
    return response;
}

}  // namespace tamzil::host

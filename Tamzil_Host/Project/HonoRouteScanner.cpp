// The Hono route scanner: app declarations, mounts through imports and path aliases, and route registrations.
#include "Tamzil_Host/Project/IcuRegex.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"
#include "Tamzil_Host/Project/RouteScanner.hpp"
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace tamzil::project::RouteScanner {

namespace {

using Json = nlohmann::json;

constexpr std::string_view recognisedMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"};

// The expressions below read workspace sources, so none may backtrack without
// bound: runs that cannot give anything back are possessive ("*+", "++"), and
// no two neighbouring parts can match the same blanks.
constexpr std::string_view defaultImportPattern =
    R"re(import\s++([A-Za-z0-9_]++)(?:\s*+,\s*+\{[^{}]*+\})?+\s++from\s*+['"](.+?)['"])re";
constexpr std::string_view namedImportPattern =
    R"re(import\s++(?:[A-Za-z0-9_]++\s*+,\s*+)?+\{([^{}]*+)\}\s++from\s*+['"](.+?)['"])re";
constexpr std::string_view appDeclarationPattern =
    R"re((?:const|let|var)\s++([a-zA-Z0-9_]++)\s*+(?::\s*+Hono(?:<[^<>]++>)?+\s*+)?+=\s*+new\s++Hono\s*+\()re";
constexpr std::string_view defaultExportPattern = R"re(export\s+default\s+([a-zA-Z0-9_]+)\s*;?)re";
constexpr std::string_view mountTail =
    R"re(\.route\(\s*+['"]([^'"]++)['"]\s*+,\s*+([A-Za-z0-9_]++)(?:\s*+(\(\s*+\)))?+\s*+\))re";
// A quoted path: a quote inside it must follow a backslash. A run of backslashes
// is taken whole; before a quote an odd run escapes it (tried first) and an even
// run leaves it closing (tried first), as pairing the backslashes reads them.
constexpr std::string_view quotedPath =
    R"re(['"]((?:[^'"\\]++|\\++(?!['"])|(?:\\\\)*+\\(?:['"]|(?=['"]))|(?:\\\\)++(?:(?=['"])|['"]))*?)['"]\s*+(?:\)|,.*\)))re";
constexpr std::string_view methodCall = R"re((all|get|post|put|delete|patch|options|head)\s*+\(\s*+)re";
constexpr std::string_view methodList =
    R"re((\[(?:\s*+(?:['"]\w++['"]\s*+,\s*+)*+['"]\w++['"]|\s*+)\]|['"]\w++['"]|[`']\w++[`']))re";
constexpr std::string_view listTail = R"re(\s*+,\s*+)re";

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    platform::UnicodeText::forEachCodePoint(text, [&count](int, std::string_view) { ++count; });
    return count;
}

bool isRecognised(std::string_view method) {
    return std::find(std::begin(recognisedMethods), std::end(recognisedMethods), method) != std::end(recognisedMethods);
}

std::string uppercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string trimSlashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::string fullPath(const std::string& prefix, const std::string& path) {
    std::vector<std::string> parts;
    if (!prefix.empty() && prefix != "/") parts.push_back(trimSlashes(prefix));
    if (!path.empty() && path != "/") parts.push_back(trimSlashes(path));
    std::string joined = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : "/") + parts[i];
    return joined == "//" ? "/" : joined;
}

void appendRoute(std::vector<ParsedRoute>& routes, std::set<std::string>& seen, std::vector<std::string> methods,
                 const std::string& path, const std::string& file) {
    const std::string key = path + "|" + file;
    if (seen.contains(key)) {
        const auto existing = std::find_if(routes.begin(), routes.end(), [&](const ParsedRoute& route) {
            return route.path == path && route.filePath == file;
        });
        if (existing == routes.end()) return;
        std::set<std::string> merged(existing->methods.begin(), existing->methods.end());
        merged.insert(methods.begin(), methods.end());
        existing->methods.assign(merged.begin(), merged.end());
        return;
    }
    seen.insert(key);
    std::sort(methods.begin(), methods.end());
    routes.push_back(ParsedRoute{std::move(methods), path, file});
}

}  // namespace

std::string normalizePath(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) (out += (i == 0 ? "" : "/")) += kept[i];
    return out;
}

std::vector<PathAlias> loadPathAliases(const std::string& projectDirectory) {
    auto text = readManifestText(projectDirectory + "/tsconfig.json");
    if (!text) return {};
    std::string cleaned = regexReplace(R"(//[^\n]*)", *text, "");
    cleaned = regexReplace(R"(/\*[\s\S]*?\*/)", cleaned, "");
    cleaned = regexReplace(R"(,(\s*[}\]]))", cleaned, "$1");
    const Json config = parseJsonObject(cleaned).value_or(Json());
    if (!config.is_object()) return {};
    const auto options = config.find("compilerOptions");
    if (options == config.end() || !options->is_object()) return {};
    const auto baseUrlMember = options->find("baseUrl");
    const std::string baseUrl =
        baseUrlMember != options->end() && baseUrlMember->is_string() ? baseUrlMember->get<std::string>() : ".";
    const std::string basePrefix = baseUrl != "." && !baseUrl.empty() ? normalizePath(baseUrl) + "/" : "";
    const auto paths = options->find("paths");
    if (paths == options->end() || !paths->is_object()) return {};

    std::vector<PathAlias> aliases;
    for (const auto& [key, value] : paths->items()) {
        if (!value.is_array() || value.empty() ||
            !std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); }))
            continue;
        std::string_view prefix = key;
        if (prefix.ends_with('*')) prefix.remove_suffix(1);
        std::string_view target = value.front().get_ref<const std::string&>();
        if (target.ends_with('*')) target.remove_suffix(1);
        if (target.starts_with("./")) target.remove_prefix(2);
        aliases.emplace_back(std::string(prefix), normalizePath(basePrefix + std::string(target)));
    }
    std::stable_sort(aliases.begin(), aliases.end(), [](const PathAlias& a, const PathAlias& b) {
        return characterCount(a.first) > characterCount(b.first);
    });
    return aliases;
}

std::optional<std::string> resolveImport(const std::string& file, const std::string& specifier,
                                         const std::set<std::string>& knownFiles, const std::vector<PathAlias>& aliases) {
    const auto slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash);
    std::string base;
    if (specifier.starts_with("./") || specifier.starts_with("../")) {
        base = normalizePath(folder.empty() ? specifier : folder + "/" + specifier);
    } else {
        const auto alias = std::find_if(aliases.begin(), aliases.end(),
                                        [&](const PathAlias& candidate) { return specifier.starts_with(candidate.first); });
        base = alias != aliases.end() ? normalizePath(alias->second + "/" + specifier.substr(alias->first.size()))
                                      : normalizePath(specifier);
    }
    static const auto knownExtension = IcuRegex::compile(R"(\.(ts|js|mjs|cjs|json)$)", RegexOption::caseInsensitive);
    std::vector<std::string> candidates{base};
    if (!knownExtension->search(base)) {
        candidates.push_back(base + ".ts");
        candidates.push_back(base + ".js");
    }
    candidates.push_back(normalizePath(base + "/index.ts"));
    candidates.push_back(normalizePath(base + "/index.js"));
    for (const auto& candidate : candidates)
        if (knownFiles.contains(candidate)) return candidate;
    if (knownFiles.contains(specifier)) return specifier;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> importBindings(const std::string& file, const std::string& text,
                                                                const std::set<std::string>& knownFiles,
                                                                const std::vector<PathAlias>& aliases) {
    std::map<std::string, std::string> bindings;
    std::vector<std::string> order;
    const auto bind = [&](const std::string& name, const std::string& target) {
        if (bindings.insert_or_assign(name, target).second) order.push_back(name);
    };
    for (const auto& match : regexMatches(defaultImportPattern, text)) {
        if (!match[1] || !match[2]) continue;
        if (const auto target = resolveImport(file, *match[2], knownFiles, aliases)) bind(*match[1], *target);
    }
    for (const auto& match : regexMatches(namedImportPattern, text)) {
        if (!match[1] || !match[2]) continue;
        const auto target = resolveImport(file, *match[2], knownFiles, aliases);
        for (const auto piece : splitDroppingEmpty(*match[1], ",")) {
            std::string name;
            for (const auto token : splitDroppingEmpty(piece, " \t\n"))
                if (token != "as") name = std::string(token);
            if (!name.empty() && target) bind(name, *target);
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& name : order) out.emplace_back(name, bindings[name]);
    return out;
}

std::optional<std::string> honoAppName(const std::string& text, const std::string& preferredName) {
    std::vector<std::string> declared;
    for (const auto& match : regexMatches(appDeclarationPattern, text))
        if (match[1]) declared.push_back(*match[1]);
    if (declared.empty()) return std::nullopt;
    const auto isDeclared = [&](const std::string& name) {
        return std::find(declared.begin(), declared.end(), name) != declared.end();
    };
    const auto exports = regexMatches(defaultExportPattern, text);
    if (!exports.empty() && exports.front()[1] && isDeclared(*exports.front()[1])) return *exports.front()[1];
    if (isDeclared(preferredName)) return preferredName;
    return declared.front();
}

std::vector<std::string> parseMethodList(std::string_view text) {
    static const auto quotes = IcuRegex::compile(R"re(['"`])re");
    text = trimBlanks(text);
    std::vector<std::string> candidates;
    if (text.starts_with('[') && text.ends_with(']') && text.size() >= 2) {
        const std::string_view inner = platform::UnicodeText::trimWhitespaceAndNewlines(text.substr(1, text.size() - 2));
        if (inner.empty()) return {};
        for (const auto piece : splitDroppingEmpty(inner, ","))
            candidates.push_back(
                uppercased(quotes->replaceAll(platform::UnicodeText::trimWhitespaceAndNewlines(piece), "")));
    } else {
        candidates.push_back(uppercased(quotes->replaceAll(text, "")));
    }
    std::vector<std::string> methods;
    for (auto& candidate : candidates)
        if (isRecognised(candidate)) methods.push_back(std::move(candidate));
    return methods;
}

std::vector<ParsedRoute> scanHonoRoutes(const std::string& projectDirectory) {
    const auto aliases = loadPathAliases(projectDirectory);
    std::map<std::string, std::string> sources;
    for (const auto& path : SourceTreeWalker::collectScriptFiles(projectDirectory))
        if (auto text = readUtf8TextFile(projectDirectory + "/" + path, routeSourceSizeLimit))
            sources.emplace(path, std::move(*text));
    std::set<std::string> known;
    for (const auto& [path, text] : sources) known.insert(path);

    std::map<std::string, std::string> mounts;
    for (const auto& [file, text] : sources) {
        const auto app = honoAppName(text, "app");
        if (!app) continue;
        const auto bindings = importBindings(file, text, known, aliases);
        for (const auto& match : regexMatches("\\b" + *app + std::string(mountTail), text)) {
            if (!match[1] || !match[2]) continue;
            const auto bound = std::find_if(bindings.begin(), bindings.end(),
                                            [&](const auto& binding) { return binding.first == *match[2]; });
            if (bound != bindings.end()) mounts[bound->second] = *match[1];
        }
    }

    std::vector<ParsedRoute> routes;
    std::set<std::string> seen;
    for (const auto& [file, text] : sources) {
        const auto mounted = mounts.find(file);
        const std::string prefix = mounted == mounts.end() ? "" : mounted->second;
        const auto app = honoAppName(text, mounted == mounts.end() ? "app" : "router");
        if (!app) continue;
        const std::string pattern = "^[ \\t]*+" + *app + "\\.(?:" + std::string(methodCall) + std::string(quotedPath) +
                                    "|on\\s*+\\(" + std::string(methodList) + std::string(listTail) +
                                    std::string(quotedPath) + ")";
        for (const auto& match : regexMatches(pattern, text, RegexOption::multiline)) {
            std::vector<std::string> methods;
            std::string path;
            if (match[1]) {
                path = match[2].value_or("");
                if (*match[1] == "all")
                    methods.assign(std::begin(recognisedMethods), std::end(recognisedMethods));
                else
                    methods.push_back(uppercased(*match[1]));
            } else if (match[3]) {
                path = match[4].value_or("");
                methods = parseMethodList(*match[3]);
            }
            if (methods.empty()) continue;
            appendRoute(routes, seen, std::move(methods), fullPath(prefix, path), file);
        }
    }
    std::stable_sort(routes.begin(), routes.end(), &ParsedRoute::isOrderedBefore);
    return routes;
}

}  // namespace tamzil::project::RouteScanner

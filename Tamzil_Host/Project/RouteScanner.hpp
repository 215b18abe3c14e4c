// RouteScanner: API routes of Next.js and Hono projects read from their sources, and the OpenAPI document.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::project {

struct ParsedRoute {
    std::vector<std::string> methods;  // upper case
    std::string path;                  // "/api/users/:id"
    std::string filePath;              // relative, "/"-separated

    // By path, then by file path, both in ordinal order.
    static bool isOrderedBefore(const ParsedRoute& a, const ParsedRoute& b);
    bool operator==(const ParsedRoute&) const = default;
};

namespace RouteScanner {

inline constexpr std::string_view nextJs = "Next.js";
inline constexpr std::string_view hono = "Hono";

// Framework names from the project's package.json dependencies.
std::vector<std::string> readDependencies(const std::string& projectDirectory);
// "Next.js" when listed, else "Hono" when listed, else the first, else empty.
std::string primaryFramework(const std::vector<std::string>& frameworks);

int methodRank(std::string_view method);
std::string stripRouteGroups(std::string_view segments);
std::vector<ParsedRoute> scanNextAppRoutes(const std::string& projectDirectory);

// The package's "name", else the directory's last component, else "API".
std::string projectTitle(const std::string& projectDirectory);
// OpenAPI 3.1.0 as compact JSON with sorted keys and "/" written as "\/";
// empty when it cannot be written.
std::string openAPIDocument(const std::vector<ParsedRoute>& routes, const std::string& title);

// Hono.
using PathAlias = std::pair<std::string, std::string>;  // prefix, target directory
std::vector<PathAlias> loadPathAliases(const std::string& projectDirectory);
std::string normalizePath(std::string_view path);
std::optional<std::string> resolveImport(const std::string& file, const std::string& specifier,
                                         const std::set<std::string>& knownFiles, const std::vector<PathAlias>& aliases);
std::vector<std::pair<std::string, std::string>> importBindings(const std::string& file, const std::string& text,
                                                                const std::set<std::string>& knownFiles,
                                                                const std::vector<PathAlias>& aliases);
std::optional<std::string> honoAppName(const std::string& text, const std::string& preferredName);
std::vector<std::string> parseMethodList(std::string_view text);
std::vector<ParsedRoute> scanHonoRoutes(const std::string& projectDirectory);

}  // namespace RouteScanner

}  // namespace tamzil::project

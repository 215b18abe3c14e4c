// GitignoreMatcher and GitignoreResolver: the host's small gitignore dialect, per file and per root.
//
// Kept free of the project family's types so that the file watchers can share it.
#pragma once

#include "Tamzil_Host/Project/GitignoreGlob.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

// The compiled rules of one .gitignore file, in line order; immutable.
class GitignoreMatcher {
public:
    struct Rule {
        std::string pattern;
        bool negated = false;
        bool directoryOnly = false;
        GitignoreGlob regex;
        std::optional<GitignoreGlob> descendantRegex;
    };

    // Nothing when the text yields no rule (only blanks and comments, say).
    static std::optional<GitignoreMatcher> parse(std::string_view text);

    // The verdict of this file for a path relative to its directory; the last
    // matching rule wins.
    bool ignores(std::string_view subject, bool isDirectory) const;

    const std::vector<Rule>& rules() const { return rules_; }

private:
    explicit GitignoreMatcher(std::vector<Rule> rules) : rules_(std::move(rules)) {}
    std::vector<Rule> rules_;
};

// A pattern to its main expression (the path itself or anything below it), or
// with `descendant` to the expression of paths strictly below it. "*" and "?"
// stay within one component, "**" crosses them, "**/" spans whole components;
// every other character stands for itself.
std::optional<GitignoreGlob> compileGitignorePattern(std::string_view pattern, bool descendant);

// The ignore decision of one root: each directory's .gitignore is read and
// compiled once, on first use, until invalidated. Safe from any thread.
class GitignoreResolver {
public:
    explicit GitignoreResolver(const std::string& root);

    // True when the .gitignore files between the root and the path ignore it;
    // the root itself and paths outside it never are. Never fails.
    bool isIgnored(const std::string& absolutePath);
    // Drops a directory's cached matcher so its .gitignore is read again.
    void invalidate(const std::string& directory);

    const std::string& rootDir() const { return rootDir_; }

private:
    std::shared_ptr<const GitignoreMatcher> matcherOf(const std::string& directory);

    std::string rootDir_;
    std::mutex lock_;
    // A null matcher marks a directory without a usable .gitignore.
    std::map<std::string, std::shared_ptr<const GitignoreMatcher>, std::less<>> cache_;
};

// A path's text with "." and ".." resolved, repeated and trailing "/" removed.
std::string standardizedPath(std::string_view path);

}  // namespace tamzil::project

// The gitignore dialect: line parsing, pattern translation, and the per-root resolver with its cache.
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace tamzil::project {

namespace {

// Splits at every line break on its own (so CRLF leaves an empty piece).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t offset = 0;
    platform::UnicodeText::forEachCodePoint(text, [&](int codePoint, std::string_view bytes) {
        if (codePoint >= 0 && platform::UnicodeText::isNewline(static_cast<char32_t>(codePoint))) {
            lines.push_back(text.substr(start, offset - start));
            start = offset + bytes.size();
        }
        offset += bytes.size();
    });
    lines.push_back(text.substr(start));
    return lines;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string standardizedPath(std::string_view path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<GitignoreGlob> compileGitignorePattern(std::string_view pattern, bool descendant) {
    const bool anchored = pattern.starts_with('/');
    if (anchored) pattern.remove_prefix(1);
    const bool hasSlash = pattern.find('/') != std::string_view::npos;
    const auto start = anchored || hasSlash ? GitignoreGlob::Start::textStart : GitignoreGlob::Start::componentStart;
    return GitignoreGlob(pattern, start, descendant ? GitignoreGlob::End::strictlyBelow : GitignoreGlob::End::pathOrBelow);
}

std::optional<GitignoreMatcher> GitignoreMatcher::parse(std::string_view text) {
    std::vector<Rule> rules;
    for (const std::string_view raw : splitLines(text)) {
        std::string_view line = platform::UnicodeText::trimWhitespace(raw);
        if (line.empty() || line.starts_with('#')) continue;
        const bool negated = line.starts_with('!');
        if (negated) line.remove_prefix(1);
        const bool directoryOnly = line.ends_with('/');
        if (directoryOnly) line.remove_suffix(1);
        if (line.empty()) continue;
        auto regex = compileGitignorePattern(line, false);
        if (!regex) continue;
        std::optional<GitignoreGlob> descendant;
        if (directoryOnly) descendant = compileGitignorePattern(line, true);
        rules.push_back(Rule{std::string(line), negated, directoryOnly, std::move(*regex), std::move(descendant)});
    }
    if (rules.empty()) return std::nullopt;
    return GitignoreMatcher(std::move(rules));
}

bool GitignoreMatcher::ignores(std::string_view subject, bool isDirectory) const {
    bool ignored = false;
    for (const auto& rule : rules_) {
        const GitignoreGlob* expression = &rule.regex;
        if (rule.directoryOnly && !isDirectory) {
            if (!rule.descendantRegex) continue;
            expression = &*rule.descendantRegex;
        }
        if (expression->search(subject)) ignored = !rule.negated;
    }
    return ignored;
}

GitignoreResolver::GitignoreResolver(const std::string& root) : rootDir_(standardizedPath(root)) {}

std::shared_ptr<const GitignoreMatcher> GitignoreResolver::matcherOf(const std::string& directory) {
    std::lock_guard guard(lock_);
    if (const auto found = cache_.find(directory); found != cache_.end()) return found->second;
    std::shared_ptr<const GitignoreMatcher> matcher;
    if (const auto text = readManifestText(directory + "/.gitignore"))
        if (auto parsed = GitignoreMatcher::parse(*text))
            matcher = std::make_shared<const GitignoreMatcher>(std::move(*parsed));
    cache_.emplace(directory, matcher);
    return matcher;
}

bool GitignoreResolver::isIgnored(const std::string& absolutePath) {
    const std::string path = standardizedPath(absolutePath);
    const std::string base = rootDir_ == "/" ? std::string() : rootDir_;
    if (path == rootDir_ || !path.starts_with(base + "/")) return false;
    std::vector<std::string> components;
    std::stringstream rest(path.substr(base.size() + 1));
    for (std::string piece; std::getline(rest, piece, '/');)
        if (!piece.empty()) components.push_back(std::move(piece));
    if (components.empty()) return false;

    std::string directory = rootDir_;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (const auto matcher = matcherOf(directory)) {
            std::string subject;
            for (std::size_t j = i; j < components.size(); ++j) subject += (j == i ? "" : "/") + components[j];
            if (matcher->ignores(subject, isDirectory(path))) return true;
        }
        directory = (directory == "/" ? "" : directory) + "/" + components[i];
    }
    return false;
}

void GitignoreResolver::invalidate(const std::string& directory) {
    std::lock_guard guard(lock_);
    cache_.erase(directory);
}

}  // namespace tamzil::project

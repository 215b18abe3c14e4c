// fs.edit: whole writes, single replacements, line inserts and deletes, with before and after figures.
#include "Platform/Files/CommitGate.hpp"
#include "Platform/Text/CanonicalSearch.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"
#include "Tamzil_Host/Files/TextMeasures.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace tamzil::files {

namespace {

// What was at the target before the edit.
struct OldFile {
    bool exists = false;
    bool readable = false;  // read whole, and valid UTF-8
    std::optional<std::int64_t> oversize;  // the size of a file above the read limit, left unread
    std::string bytes;
};

OldFile readOldFile(const std::string& target) {
    OldFile old;
    old.exists = statOfLink(target).has_value();
    if (!old.exists) return old;
    try {
        old.bytes = readRegularFile(target, true, FileService::maxReadSize).bytes;
        old.readable = platform::UnicodeText::isValidUtf8(old.bytes);
    } catch (const FileTooLarge& tooLarge) {
        old.oversize = tooLarge.size;  // no old bytes, as for any file that cannot be read
    } catch (const std::exception&) {
        old.bytes.clear();  // a folder, a pipe, no permission: no old bytes
    }
    return old;
}

// insert and str_replace build on the old text, so it must be there whole.
void requireDecodedText(const OldFile& old) {
    if (old.oversize) refuseOversizedRead(*old.oversize, FileService::maxReadSize);
    if (old.exists && !old.readable) refuse("failed to decode text file as UTF-8", BusErrorCode::invalidArgument);
}

std::string replaceSingle(const std::string& text, const std::string& oldString, const std::string& newString) {
    if (oldString.empty()) refuse("old_str is required for str_replace", BusErrorCode::invalidArgument);
    // Editors and agents do not agree on precomposed or decomposed accents: either spelling matches.
    const platform::CanonicalSearch search(text);
    const auto first = search.find(oldString);
    if (!first) refuse("old_str not found in file", BusErrorCode::notFound);
    if (search.find(oldString, first->end))
        refuse("old_str matches multiple locations; refusing to replace", BusErrorCode::conflict);
    std::string replaced = text;
    replaced.replace(first->begin, first->end - first->begin, newString);
    return replaced;
}

std::string insertLine(const std::string& text, std::int64_t index, const std::string& content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto feed = text.find('\n', start);
        if (feed == std::string::npos) {
            lines.push_back(std::string_view(text).substr(start));
            break;
        }
        lines.push_back(std::string_view(text).substr(start, feed - start));
        start = feed + 1;
    }
    if (index < 0 || index > static_cast<std::int64_t>(lines.size()))
        refuse("insert_line out of range", BusErrorCode::invalidArgument);
    lines.insert(lines.begin() + index, content);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

void removeTarget(const std::string& root, const std::string& target, platform::CommitGate* gate) {
    if (target == root) refuse("refusing to delete project root", BusErrorCode::invalidArgument);
    const auto info = statOfLink(target);
    if (!info) return;  // nothing there: the delete still succeeds
    if (S_ISDIR(info->st_mode)) refuse("path is a directory", BusErrorCode::invalidArgument);
    platform::enterOrAbandon(gate);
    if (::unlink(target.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "delete " + target);
}

}  // namespace

v1::fs::EditResponse FileService::edit(const v1::fs::EditRequest& request, platform::CommitGate* gate) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string target = resolveEditPath(root, request.path());
    const OldFile old = readOldFile(target);
    const std::string oldText = old.readable ? old.bytes : std::string();
    const std::string& command = request.command();

    v1::fs::EditResponse reply;
    reply.set_path(request.path());
    reply.set_lines_before(clampToInt32(editLineCount(oldText)));
    reply.set_length_before(clampToInt32(graphemeCount(oldText)));
    reply.set_hash_before(gitBlobHash(old.bytes));
    reply.set_content_before(oldText);

    if (command == "delete") {
        removeTarget(root, target, gate);
        reply.set_command("delete");
        reply.set_kind("deleted");
        reply.set_lines_removed(reply.lines_before());
        return reply;
    }

    std::string newText;
    if (command.empty() || command == "write") {
        newText = request.content();
    } else if (command == "str_replace") {
        if (request.old_str().empty()) refuse("old_str is required for str_replace", BusErrorCode::invalidArgument);
        if (!old.exists) refuse("old_str not found in file", BusErrorCode::notFound);
        requireDecodedText(old);
        newText = replaceSingle(oldText, request.old_str(), request.new_str());
    } else if (command == "insert") {
        requireDecodedText(old);
        newText = insertLine(oldText, request.insert_line(), request.content());
    } else {
        refuse("unsupported edit command: " + command, BusErrorCode::invalidArgument);
    }

    createDirectories(parentPath(target), gate);
    writeFileAtomically(target, newText, gate);

    const auto linesAfter = editLineCount(newText);
    reply.set_command(command.empty() ? "write" : command);
    reply.set_kind((command.empty() || command == "write") && !old.exists ? "added" : "modified");
    reply.set_lines_after(clampToInt32(linesAfter));
    reply.set_lines_added(clampToInt32(std::max<std::int64_t>(linesAfter - reply.lines_before(), 0)));
    reply.set_lines_removed(clampToInt32(std::max<std::int64_t>(reply.lines_before() - linesAfter, 0)));
    reply.set_length_after(clampToInt32(graphemeCount(newText)));
    reply.set_hash_after(gitBlobHash(newText));
    reply.set_content_after(std::move(newText));
    return reply;
}

}  // namespace tamzil::files

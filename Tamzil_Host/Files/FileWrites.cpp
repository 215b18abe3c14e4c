// fs.write, fs.mkdir, fs.browse_mkdir, fs.rename and fs.delete: the methods that change the disk, each only past its gate.
#include "Platform/Files/CommitGate.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Files/GitBlobHash.hpp"
#include "Tamzil_Host/Files/HandlerSupport.hpp"
#include "Tamzil_Host/Files/PathRules.hpp"
#include "Tamzil_Host/Files/PosixFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tamzil::files {

namespace {

// Moves without ever replacing what is at the destination.
void moveWithoutReplacing(const std::string& source, const std::string& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS)
        throw std::system_error(errno, std::generic_category(), "move " + source + " to " + destination);
    // A file system without the no-replace flag: check, then move.
    if (statOfLink(destination))
        throw std::system_error(EEXIST, std::generic_category(), "move " + source + " to " + destination);
    if (::rename(source.c_str(), destination.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "move " + source + " to " + destination);
}

}  // namespace

v1::fs::WriteResponse FileService::write(const v1::fs::WriteRequest& request, platform::CommitGate* gate) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string target = resolvePath(root, request.path(), false);
    const auto size = static_cast<std::int64_t>(request.content().size());
    if (size > maxWriteSize)
        refuse("content exceeds max write size (" + std::to_string(size) + " > " + std::to_string(maxWriteSize) + ")",
               BusErrorCode::invalidArgument);
    createDirectories(parentPath(target), gate);
    writeFileAtomically(target, request.content(), gate);
    const auto info = statFollowing(target);
    if (!info) throw std::system_error(errno, std::generic_category(), "stat " + target);

    v1::fs::WriteResponse reply;
    reply.set_path(replyPath(root, target));
    reply.set_hash(gitBlobHash(request.content()));
    reply.set_size(info->st_size);
    reply.set_mtime_ms(modificationTimeMs(*info));
    reply.set_skipped(false);
    return reply;
}

v1::fs::MkdirResponse FileService::mkdir(const v1::fs::MkdirRequest& request, platform::CommitGate* gate) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string target = resolvePath(root, request.path(), false);
    createDirectories(target, gate);
    v1::fs::MkdirResponse reply;
    reply.set_path(replyPath(root, target));
    return reply;
}

v1::fs::BrowseMkdirResponse FileService::browseMkdir(const v1::fs::BrowseMkdirRequest& request,
                                                     platform::CommitGate* gate) const {
    const std::string_view parentText = platform::UnicodeText::trimWhitespace(request.parent());
    const std::string parent =
        parentText.empty() ? homeDirectory() : expandTildeAndStandardize(parentText, homeDirectory());
    host::refuseNulByte(request.name());
    const std::string name(platform::UnicodeText::trimWhitespace(request.name()));
    if (name.empty()) refuse("folder name is required", BusErrorCode::invalidArgument);
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        refuse("folder name can't contain a path separator", BusErrorCode::invalidArgument);
    const auto parentInfo = statFollowing(parent);
    if (!parentInfo || !S_ISDIR(parentInfo->st_mode)) refuse("parent folder not found", BusErrorCode::notFound);
    const std::string created = parent == "/" ? "/" + name : parent + "/" + name;
    if (statOfLink(created)) refuse("\u201C" + name + "\u201D already exists", BusErrorCode::conflict);
    createDirectories(created, gate);
    v1::fs::BrowseMkdirResponse reply;
    reply.set_full_path(created);
    return reply;
}

v1::fs::RenameResponse FileService::rename(const v1::fs::RenameRequest& request, platform::CommitGate* gate) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string source = resolvePath(root, request.old_path(), false);
    const std::string destination = resolvePath(root, request.new_path(), false);
    if (source == root) refuse("refusing to rename project root", BusErrorCode::invalidArgument);
    v1::fs::RenameResponse reply;
    reply.set_old_path(replyPath(root, source));
    reply.set_new_path(replyPath(root, destination));
    if (source == destination) return reply;
    createDirectories(parentPath(destination), gate);
    platform::enterOrAbandon(gate);
    moveWithoutReplacing(source, destination);
    return reply;
}

v1::fs::DeleteResponse FileService::remove(const v1::fs::DeleteRequest& request, platform::CommitGate* gate) const {
    const std::string root = workspaceRoot(request.workspace());
    const std::string target = resolvePath(root, request.path(), false);
    if (target == root) refuse("refusing to delete project root", BusErrorCode::invalidArgument);
    const auto info = statOfLink(target);
    if (!info) throw std::system_error(errno, std::generic_category(), "delete " + target);
    if (S_ISDIR(info->st_mode)) {
        // A folder goes entry by entry: a caller answered midway may find part of it gone.
        platform::enterOrAbandon(gate, platform::CommitGate::Landing::piecewise);
        std::filesystem::remove_all(target);
    } else {
        platform::enterOrAbandon(gate);
        if (::unlink(target.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "delete " + target);
    }
    v1::fs::DeleteResponse reply;
    reply.set_path(replyPath(root, target));
    reply.set_kind("deleted");
    return reply;
}

}  // namespace tamzil::files

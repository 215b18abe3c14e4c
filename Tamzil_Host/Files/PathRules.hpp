// The rules that turn a phone's workspace-relative path into a path inside the workspace root, and back.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::files {

// Text-only standardization: repeated "/" collapse, "" and "." components go,
// ".." removes the component before it (at the top of an absolute path it is
// dropped), a trailing "/" goes. Relative paths stay relative.
std::string standardizePath(std::string_view path);

// A leading "~" or "~user" replaced by that home folder, then standardized.
// Every rule below taking a request's path refuses one that holds a NUL byte
// (BrokerError::application, invalid argument: host::refuseNulByte).
std::string expandTildeAndStandardize(std::string_view path, const std::string& homeDirectory);

// The absolute path of `path` under `root`, or `root` unchanged for a blank path
// when allowEmpty. Throws RPCError: "path is required", "path must be relative
// to root", "path is outside the project root". Containment is decided on the
// bytes of the standardized components, as the file system compares names.
std::string resolvePath(const std::string& root, std::string_view path, bool allowEmpty);

// The stricter rule of edit; the root itself is accepted. Throws
// BrokerError::application (invalid argument): "path must be a non-empty
// repo-relative string", "path escapes workspace root".
std::string resolveEditPath(const std::string& root, std::string_view path);

// `target` relative to `base` ("" for equal paths, ".." steps for ancestors and
// siblings); components compare under Unicode canonical equivalence.
std::string relativePath(std::string_view base, std::string_view target);

// The path relative to the root for replies: "" for the root itself.
std::string replyPath(const std::string& root, const std::string& target);

}  // namespace tamzil::files

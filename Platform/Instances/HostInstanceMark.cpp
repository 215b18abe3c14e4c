// Binds and probes the abstract socket names that mark live host instances.
#include "Platform/Instances/HostInstanceMark.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamzil::platform {

namespace {

constexpr std::string_view markPrefix = "tamzil-host-instance/";
constexpr std::size_t longestInstanceId = 64;

bool isInstanceToken(const std::string& id) {
    return !id.empty() && id.size() <= longestInstanceId && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

// The abstract address: a leading NUL, then the name, its length given (no terminating NUL).
struct MarkAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

MarkAddress markAddress(const std::string& id) {
    MarkAddress mark;
    mark.address.sun_family = AF_UNIX;
    const std::string name = std::string(markPrefix) + id;
    std::memcpy(mark.address.sun_path + 1, name.data(), name.size());
    mark.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return mark;
}

// A socket bound to the id's mark, or the bind's errno.
int bindMark(const std::string& id, UniqueDescriptor& socket) {
    socket = UniqueDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return errno;
    const auto mark = markAddress(id);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&mark.address), mark.length) == 0) return 0;
    const int error = errno;
    socket.reset();
    return error;
}

}  // namespace

HostInstanceMark::HostInstanceMark(const std::string& instanceId) {
    if (isInstanceToken(instanceId)) bindMark(instanceId, socket_);
}

bool HostInstanceMark::isHeld(const std::string& instanceId) {
    if (!isInstanceToken(instanceId)) return false;
    // Bound for a moment and let go: only a host that has already gone could want the name, as
    // a host binds its own before it starts anything under its id.
    UniqueDescriptor probe;
    const int error = bindMark(instanceId, probe);
    return error != 0;
}

}  // namespace tamzil::platform

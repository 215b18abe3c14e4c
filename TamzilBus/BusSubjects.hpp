#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Builders and parsers of every bus subject the host makes or takes apart.
// Identifiers pass the subject-token rule; trailing names are appended unchanged.
namespace tamzil::bus::BusSubjects {

inline constexpr std::string_view serviceInbox = "_INBOX.svc";
inline constexpr std::string_view deviceQueueWildcard = "device.queue.>";
inline constexpr std::string_view presenceWildcard = "device.presence.>";
inline constexpr std::string_view wakeWildcard = "wake.>";
inline constexpr std::string_view deviceQueueStream = "DEVICE_QUEUE";
inline constexpr std::string_view presenceStream = "PRESENCE";
inline constexpr std::string_view pendingStream = "PENDING";

// Trims Unicode white space and line breaks, replaces each ".", " ", "*", ">", C0 control
// (tab, CR, LF among them) and DEL code point with "_", and gives "_" for nothing left.
std::string token(std::string_view text);
// The token rule's replacements alone, for rules that trim their own way: nothing is trimmed,
// and nothing stays nothing.
std::string tokenReplacements(std::string_view text);

// True when the text is well-formed UTF-8 that is its own token and that every subject check
// takes in a subject: not empty, with no white space (Unicode's), control character, ".", "*" or
// ">". Two such texts never share a token, so a device id of this kind owns its subjects.
bool isPlainToken(std::string_view text);

std::string inbox(std::string_view user);
std::string rpc(std::string_view user, std::string_view device, std::string_view method);
std::string rpcWildcard(std::string_view user, std::string_view device);
std::string srpc(std::string_view user, std::string_view device, std::string_view method);
std::string srpcWildcard(std::string_view user, std::string_view device);
std::string wake(std::string_view user, std::string_view device);
std::string deviceEvent(std::string_view user, std::string_view device, std::string_view event);
std::string deviceEventWildcard(std::string_view user, std::string_view device);
std::string deviceEventScoped(std::string_view user, std::string_view device, std::string_view event, std::string_view id);
std::string deviceQueue(std::string_view user, std::string_view device, std::string_view item);
std::string deviceCast(std::string_view user, std::string_view name);
std::string deviceCastWildcard(std::string_view user);
std::string presence(std::string_view user, std::string_view device);
std::string workspaceEvent(std::string_view user, std::string_view workspace, std::string_view event);
std::string workspaceEventWildcard(std::string_view user, std::string_view workspace);
std::string usageReport(std::string_view user, std::string_view device);

struct RpcSubject {
    std::string user;
    std::string device;
    std::string method;
    friend bool operator==(const RpcSubject&, const RpcSubject&) = default;
};
struct DeviceEventSubject {
    std::string user;
    std::string device;
    std::string event;
    friend bool operator==(const DeviceEventSubject&, const DeviceEventSubject&) = default;
};
struct WorkspaceEventSubject {
    std::string user;
    std::string workspace;
    std::string event;
    friend bool operator==(const WorkspaceEventSubject&, const WorkspaceEventSubject&) = default;
};
struct DeviceQueueSubject {
    std::string user;
    std::string device;
    std::string item;
    friend bool operator==(const DeviceQueueSubject&, const DeviceQueueSubject&) = default;
};
struct DeviceCastSubject {
    std::string user;
    std::string name;
    friend bool operator==(const DeviceCastSubject&, const DeviceCastSubject&) = default;
};
struct DeviceSubject {
    std::string user;
    std::string device;
    friend bool operator==(const DeviceSubject&, const DeviceSubject&) = default;
};

std::optional<RpcSubject> parseRpc(std::string_view subject);
std::optional<RpcSubject> parseSrpc(std::string_view subject);
std::optional<DeviceEventSubject> parseDeviceEvent(std::string_view subject);
std::optional<WorkspaceEventSubject> parseWorkspaceEvent(std::string_view subject);
std::optional<DeviceQueueSubject> parseDeviceQueue(std::string_view subject);
std::optional<DeviceCastSubject> parseDeviceCast(std::string_view subject);
std::optional<DeviceSubject> parsePresence(std::string_view subject);
std::optional<DeviceSubject> parseWake(std::string_view subject);

// The longest text a caller may give the host to publish on: a stream subject (X-Stream-Subject),
// published to as it stands, or a turn id, which a frames subject carries. At this length the
// command line, with the rest of the subject, any reply and the sizes, stays far within what the
// server reads (NatsClient::maxControlLineBytes, 4096), past which the server ends the connection.
inline constexpr std::size_t maxCallerSubjectBytes = 1024;
// Why a request's stream subject is refused before any family reads it: "X-Stream-Subject
// is longer than 1024 bytes"; nothing for one within maxCallerSubjectBytes or none.
std::optional<std::string> streamSubjectLengthRefusal(const std::optional<std::string>& subject);

// True when a caller-given stream subject lies in the user's own device-event
// namespace, holds no wildcard, white space, control character or empty token, and
// is at most maxCallerSubjectBytes long.
bool isDeviceEventSubject(std::string_view subject, std::string_view user);
// True when the subject is one of the device's own device-event subjects under the user
// ("device.event.<user>.<device>" or below it), the subjects only that device reads.
bool addressesDevice(std::string_view subject, std::string_view user, std::string_view device);

// Lower-case hex SHA-256 of a, one zero byte, and b.
std::string digestKey(std::string_view a, std::string_view b);

}  // namespace tamzil::bus::BusSubjects

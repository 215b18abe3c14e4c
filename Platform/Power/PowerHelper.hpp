#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

// What the host and its privileged power helper share. The helper runs as a
// systemd system service and listens on a Unix-domain socket; each request and
// each reply is one JSON object on one line.
struct PowerHelper {
    static constexpr std::string_view daemonPropertyListName = "app.tamzil.Tamzil-Host.PowerHelper.plist";
    static constexpr std::string_view machServiceName = "app.tamzil.Tamzil-Host.PowerHelper";
    static constexpr std::string_view teamIdentifier = "TZL7QX2RMW";
    static constexpr std::string_view codeSigningRequirement =
        "anchor apple generic and certificate leaf[subject.OU] = \"TZL7QX2RMW\"";
    // The helper's unit is a template: its instance is the uid of the one user whose host
    // may connect, so the unit needs no file naming that user.
    static constexpr std::string_view systemdUnitTemplate = "app.tamzil.Tamzil-Host.PowerHelper@.service";
    // The daemon registration is the state of this instance of the template.
    static std::string systemdUnitName(uid_t clientUid);
    static constexpr std::string_view socketPath = "/run/app.tamzil.Tamzil-Host.PowerHelper.sock";
};

// The two operations of the helper's protocol and their line encoding.
namespace PowerHelperProtocol {

inline constexpr std::string_view setDisableSleep = "setDisableSleep";
inline constexpr std::string_view currentState = "currentState";

struct Request {
    std::string operation;
    bool disable = false;  // setDisableSleep only: true switches system sleep off
};

struct SetDisableSleepReply {
    bool applied = false;
    std::optional<std::string> error;
};

// Each encoder gives one line, ending in "\n".
std::string encodeSetDisableSleep(bool disable);
std::string encodeCurrentState();
std::string encodeSetDisableSleepReply(const SetDisableSleepReply& reply);
std::string encodeCurrentStateReply(bool sleepDisabled);

// Decoders take one line without its "\n" and give nullopt for anything malformed.
std::optional<Request> decodeRequest(std::string_view line);
std::optional<SetDisableSleepReply> decodeSetDisableSleepReply(std::string_view line);
std::optional<bool> decodeCurrentStateReply(std::string_view line);

}  // namespace PowerHelperProtocol

}  // namespace tamzil::platform

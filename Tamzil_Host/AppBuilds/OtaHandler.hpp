// Over-the-air install downloads of iOS builds: the manifest, the icons and the IPA in byte ranges, behind one token.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"
#include "tamzil/v1/xcode/xcode.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class XcodeService;

class OtaHandler {
public:
    struct Context {
        std::shared_ptr<XcodeService> service;
        // The signed-in user's id, empty when nobody is signed in.
        std::function<std::string()> signedInUser;
        std::string relayDomain;
    };

    // nullopt for a target outside "/ota/". The method is not looked at. Hashing runs on the blocking pool.
    static boost::asio::awaitable<std::optional<InstallAnswer>> handle(Context context, std::string target,
                                                                      std::optional<std::string> range);
    static std::string manifestPlist(const v1::xcode::Build& build, const std::string& buildId,
                                     const std::string& relayHost, const std::string& token);
};

}  // namespace tamzil::host

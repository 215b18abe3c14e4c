// xcode.get_install_url: a signed, expiring install token for a finished build and its itms-services link.
#pragma once

#include "tamzil/v1/xcode/xcode.pb.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class XcodeService;

class XcodeInstallLinks {
public:
    static constexpr const char* ipaName = "Tamzil.ipa";

    // Runs on the service's strand; the IPA is hashed as a step of the disk-work runner.
    static boost::asio::awaitable<v1::xcode::InstallUrlResponse> mint(std::shared_ptr<XcodeService> service,
                                                                      std::string buildId, std::string userId,
                                                                      std::optional<std::string> requestingDevice);
    // "ota-<host device id>": the relay's name for this host.
    static std::string relaySlug(const std::string& hostDeviceId) { return "ota-" + hostDeviceId; }
    static std::string manifestLink(const std::string& linkBase, const std::string& hostDeviceId,
                                    const std::string& buildId, const std::string& token);
    static std::string installLink(const std::string& manifestLink);
};

}  // namespace tamzil::host

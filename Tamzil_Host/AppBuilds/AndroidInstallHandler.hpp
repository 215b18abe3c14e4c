// Android install downloads and links: one signed URL per APK, each answered in byte ranges as an attachment.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"
#include "tamzil/v1/android/android.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::host {

class AndroidService;

class AndroidInstallHandler {
public:
    struct Context {
        std::shared_ptr<AndroidService> service;
        std::function<std::string()> signedInUser;
    };

    // nullopt for a target outside "/android-install/"; only GET and HEAD are answered.
    static boost::asio::awaitable<std::optional<InstallAnswer>> handle(Context context, std::string target, std::string method,
                                                                      std::optional<std::string> range);
    // android.prepare_install: runs on the service's strand, the APKs hashed and signed as a step of the disk-work runner.
    static boost::asio::awaitable<v1::android::PrepareInstallResponse> prepareInstall(std::shared_ptr<AndroidService> service,
                                                                                      std::string buildId, std::string userId,
                                                                                      std::optional<std::string> device);
    static std::string downloadUrl(const std::string& relayHost, const std::string& buildId, const std::string& name,
                                   const std::string& token);
};

}  // namespace tamzil::host

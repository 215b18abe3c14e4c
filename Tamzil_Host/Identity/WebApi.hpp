#pragma once

#include <string>
#include <string_view>

namespace tamzil::identity {

// The maker's web API that signs the host in, renews its device token and holds
// QR redemptions. Its base address is a setting of the build
// (TAMZIL_WEB_API_BASE_URL); the paths are fixed by the API.
class WebApi {
public:
    static constexpr std::string_view loginPath = "/api/auth/cli/login";
    static constexpr std::string_view deviceTokenPath = "/api/devices/device-token";
    static constexpr std::string_view pairPathPrefix = "/api/devices/pair/";

    static std::string_view configuredBaseAddress();

    // The base address without trailing "/" followed by the path.
    static std::string url(std::string_view baseAddress, std::string_view path);
};

}  // namespace tamzil::identity

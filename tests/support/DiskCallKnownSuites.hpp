#pragma once

#include <set>
#include <string_view>

namespace tamzil::testing {

// The suites whose cases still make a disk call on a thread that calls share, each with the
// call that must move off its loop. Their findings are said on standard error and in
// TAMZIL_DISK_CALL_LOG but fail no case; every other suite fails on its first finding. A suite
// leaves this list as soon as its call has moved.
inline bool diskCallsStillKnownIn(std::string_view suite) {
    static const std::set<std::string_view> known = {
        // The sign-in's and a rotation's keychain and credentials file, on the main executor
        // (FileKeychain's read, write and remove; AuthService's stored credentials).
        "AuthServiceTest",
        "AuthServiceSilentKeychainTest",
        "QRPairingTest",
        "SignInUiTest",
        // OpenSSL's look-ups in the certificate folder during a handshake of HttpsClient.
        "HttpsClient",
        "HttpsRequest",
        // The preview gateway channel's system roots, read as the stream connects on its loop
        // (`PreviewGatewayChannel::make`); made on the pool, a stop and start under load lost the
        // new stream's hello, so it waits for a sound hop.
        "PreviewServiceTest",
        "AppBuildGatewayDownloadTest",
        // The watch limit cases walk their streams' trees on the test's loop (the host walks them
        // on its pool); their giving back on stop is timed by that loop.
        "FileEventStreamLimit",
    };
    return known.count(suite) > 0;
}

}  // namespace tamzil::testing

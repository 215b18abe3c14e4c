// Serves "/ota/" and "/android-install/" requests from the install handlers, artifacts as streamed file slices.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewFraming.hpp"
#include "Tamzil_Host/Preview/PreviewRelayEnd.hpp"

#include <memory>

namespace tamzil::host {

class PreviewInstallRoutes {
public:
    static constexpr const char* otaPrefix = "/ota/";
    static constexpr const char* androidPrefix = "/android-install/";

    // Without handlers every path is unknown.
    explicit PreviewInstallRoutes(std::shared_ptr<InstallDownloadHandlers> handlers);

    // A download given an end stops at it, and at a write its stream failed: it reads no more of the file.
    boost::asio::awaitable<void> serveOta(tamzil::v1::preview::PreviewRequest request, PreviewFraming::Writer writer,
                                          std::shared_ptr<PreviewRelayEnd> end = nullptr);
    boost::asio::awaitable<void> serveAndroidInstall(tamzil::v1::preview::PreviewRequest request,
                                                     PreviewFraming::Writer writer,
                                                     std::shared_ptr<PreviewRelayEnd> end = nullptr);

    struct Route {
        const char* missingCode;
        const char* missingText;
        const char* failureCode;
        const char* unreadableText;
    };
    static const Route ota;
    static const Route androidInstall;

    static boost::asio::awaitable<void> sendFileSlice(std::string sessionId, InstallFileAnswer answer, const Route& route,
                                                      PreviewFraming::Writer writer,
                                                      std::shared_ptr<PreviewRelayEnd> end = nullptr);

private:
    static boost::asio::awaitable<void> serve(tamzil::v1::preview::PreviewRequest request,
                                              std::optional<InstallAnswer> answer, const Route& route,
                                              PreviewFraming::Writer writer, std::shared_ptr<PreviewRelayEnd> end);

    std::shared_ptr<InstallDownloadHandlers> handlers_;
};

}  // namespace tamzil::host

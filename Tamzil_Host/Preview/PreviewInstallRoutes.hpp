// Serves "/ota/" and "/android-install/" requests from the install handlers, artifacts as streamed file slices.
#pragma once

#include "Tamzil_Host/Preview/InstallDownloadHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewFraming.hpp"
#include "Tamzil_Host/Preview/PreviewRelayEnd.hpp"

#include <chrono>
#include <memory>

namespace tamzil::host {

class DiskWorkRunner;

class PreviewInstallRoutes {
public:
    static constexpr const char* otaPrefix = "/ota/";
    static constexpr const char* androidPrefix = "/android-install/";

    // How long the artifact's open, or the read of one chunk of it, may take before the download
    // is answered (or, once its head went, ended) with the runner's error that names the file.
    static constexpr std::chrono::milliseconds artifactStepBound{10'000};

    // Without handlers every path is unknown. The artifact's open and reads are steps of the
    // runner; one of its own when none is given.
    explicit PreviewInstallRoutes(std::shared_ptr<InstallDownloadHandlers> handlers,
                                  std::shared_ptr<DiskWorkRunner> diskWork = nullptr);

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

    // An artifact whose disk does not answer its open is answered 503 with the route's failure
    // code and the runner's text naming the file.
    static boost::asio::awaitable<void> sendFileSlice(std::shared_ptr<DiskWorkRunner> diskWork, std::string sessionId,
                                                      InstallFileAnswer answer, const Route& route,
                                                      PreviewFraming::Writer writer,
                                                      std::shared_ptr<PreviewRelayEnd> end = nullptr);

private:
    boost::asio::awaitable<void> serve(tamzil::v1::preview::PreviewRequest request, std::optional<InstallAnswer> answer,
                                       const Route& route, PreviewFraming::Writer writer,
                                       std::shared_ptr<PreviewRelayEnd> end);

    std::shared_ptr<InstallDownloadHandlers> handlers_;
    std::shared_ptr<DiskWorkRunner> diskWork_;
};

}  // namespace tamzil::host

// Turns install handler answers into gateway messages: error answers, buffered answers, HEAD heads and file slices.
#include "Tamzil_Host/Preview/PreviewInstallRoutes.hpp"

#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"

#include <boost/scope_exit.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tamzil::host {

namespace asio = boost::asio;
namespace preview = tamzil::v1::preview;

const PreviewInstallRoutes::Route PreviewInstallRoutes::ota{"Not found", "Unknown OTA path.", "OTA", "IPA not readable."};
const PreviewInstallRoutes::Route PreviewInstallRoutes::androidInstall{"Android install", "Unknown install path.",
                                                                       "Android install", "APK not readable."};

namespace {

struct PreviewRequestFacts {
    std::string path;
    std::string method;
    std::optional<std::string> range;
};

PreviewRequestFacts previewInstallFacts(const preview::PreviewRequest& request) {
    const std::vector<std::string> lines(request.header_lines().begin(), request.header_lines().end());
    return {request.path(), request.method(), PreviewHeaderRules::previewHeaderValue(lines, "range")};
}

}  // namespace

PreviewInstallRoutes::PreviewInstallRoutes(std::shared_ptr<InstallDownloadHandlers> handlers)
    : handlers_(std::move(handlers)) {}

asio::awaitable<void> PreviewInstallRoutes::serveOta(preview::PreviewRequest request, PreviewFraming::Writer writer) {
    auto facts = previewInstallFacts(request);
    std::optional<InstallAnswer> answer;
    if (handlers_) answer = co_await handlers_->handleOta(std::move(facts.path), std::move(facts.method), std::move(facts.range));
    co_await serve(std::move(request), std::move(answer), ota, std::move(writer));
}

asio::awaitable<void> PreviewInstallRoutes::serveAndroidInstall(preview::PreviewRequest request,
                                                                PreviewFraming::Writer writer) {
    auto facts = previewInstallFacts(request);
    std::optional<InstallAnswer> answer;
    if (handlers_)
        answer = co_await handlers_->handleAndroidInstall(std::move(facts.path), std::move(facts.method),
                                                          std::move(facts.range));
    co_await serve(std::move(request), std::move(answer), androidInstall, std::move(writer));
}

asio::awaitable<void> PreviewInstallRoutes::serve(preview::PreviewRequest request, std::optional<InstallAnswer> answer,
                                                  const Route& route, PreviewFraming::Writer writer) {
    const auto& sessionId = request.session_id();
    if (!answer) {
        auto missing = PreviewFraming::gatewayErrorResponse(404, route.missingCode, route.missingText);
        co_await PreviewFraming::sendResponse(sessionId, std::move(missing), writer);
    } else if (auto* error = std::get_if<InstallErrorAnswer>(&*answer)) {
        auto failed = PreviewFraming::gatewayErrorResponse(error->status, route.failureCode, error->message);
        co_await PreviewFraming::sendResponse(sessionId, std::move(failed), writer);
    } else if (auto* buffered = std::get_if<InstallBufferedAnswer>(&*answer)) {
        auto response = PreviewFraming::head(buffered->status, buffered->headerLines, false);
        response.set_body(std::move(buffered->body));
        co_await PreviewFraming::sendResponse(sessionId, std::move(response), writer);
    } else {
        auto& file = std::get<InstallFileAnswer>(*answer);
        if (previewLowered(request.method()) == "head") {
            auto head = PreviewFraming::head(file.status, file.headerLines, false);
            co_await PreviewFraming::sendResponse(sessionId, std::move(head), writer);
        } else {
            co_await sendFileSlice(sessionId, std::move(file), route, writer);
        }
    }
}

asio::awaitable<void> PreviewInstallRoutes::sendFileSlice(std::string sessionId, InstallFileAnswer answer,
                                                          const Route& route, PreviewFraming::Writer writer) {
    const int fd = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        auto unreadable = PreviewFraming::gatewayErrorResponse(404, route.failureCode, route.unreadableText);
        co_await PreviewFraming::sendResponse(sessionId, std::move(unreadable), writer);
        co_return;
    }
    BOOST_SCOPE_EXIT_ALL(fd) { ::close(fd); };
    auto head = PreviewFraming::head(answer.status, answer.headerLines, true);
    co_await PreviewFraming::sendResponse(sessionId, std::move(head), writer);
    auto offset = static_cast<off_t>(answer.offset);
    for (auto remaining = answer.length; remaining > 0;) {
        std::string bytes(std::min<std::uint64_t>(remaining, PreviewFraming::chunkBytes), '\0');
        const auto count = ::pread(fd, bytes.data(), bytes.size(), offset);
        if (count <= 0) break;
        bytes.resize(static_cast<std::size_t>(count));
        offset += count;
        remaining -= static_cast<std::uint64_t>(count);
        co_await PreviewFraming::sendChunk(sessionId, std::move(bytes), false, writer);
    }
    std::string end;
    co_await PreviewFraming::sendChunk(std::move(sessionId), std::move(end), true, std::move(writer));
}

}  // namespace tamzil::host

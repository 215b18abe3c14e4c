// Turns install handler answers into gateway messages: error answers, buffered answers, HEAD heads and file slices.
#include "Tamzil_Host/Preview/PreviewInstallRoutes.hpp"

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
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

// A served file, shared by the stream and the read in flight: a stream ended at the quit
// never closes it under a read.
using PreviewServedFile = std::shared_ptr<const platform::UniqueDescriptor>;

// Up to a chunk of the file from `offset`, read into `room`; empty at the slice's or the file's end.
std::string previewFilePiece(const platform::UniqueDescriptor& file, off_t offset, std::uint64_t remaining,
                             std::string room) {
    room.resize(std::min<std::uint64_t>(remaining, PreviewFraming::chunkBytes));
    if (room.empty()) return room;
    const auto count = ::pread(file.get(), room.data(), room.size(), offset);
    room.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return room;
}

// A served file opened without waiting on a FIFO, kept only when it is a regular file; none otherwise.
PreviewServedFile previewOpenRegularFile(const std::string& path) {
    auto file = std::make_shared<platform::UniqueDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat facts {};
    if (file->get() < 0 || ::fstat(file->get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return nullptr;
    return file;
}

// A step of the runner on the artifact, named by its path.
DiskStep previewArtifactStep(const std::string& path) {
    return DiskStep{std::filesystem::path(path).lexically_normal().string(), path, PreviewInstallRoutes::artifactStepBound};
}

// A step of the runner, never on the stream's loop nor a shared pool: a disk that does not answer
// holds only its own step, answered at its bound, and a loop that ends first is never handed the answer.
asio::awaitable<PreviewServedFile> previewOpenOnDisk(std::shared_ptr<DiskWorkRunner> runner, std::string path) {
    const DiskStep step = previewArtifactStep(path);
    auto open = [path = std::move(path)] { return previewOpenRegularFile(path); };
    PreviewServedFile file = co_await runner->run(step, std::move(open));
    co_return file;
}

// A step of the runner: the stream's thread meanwhile encrypts and sends the chunk before.
asio::awaitable<std::string> previewFilePieceOnDisk(std::shared_ptr<DiskWorkRunner> runner, DiskStep step,
                                                    PreviewServedFile file, off_t offset, std::uint64_t remaining,
                                                    std::string room) {
    auto read = [file = std::move(file), offset, remaining, room = std::move(room)]() mutable {
        return previewFilePiece(*file, offset, remaining, std::move(room));
    };
    std::string piece = co_await runner->run(std::move(step), std::move(read));
    co_return piece;
}

}  // namespace

PreviewInstallRoutes::PreviewInstallRoutes(std::shared_ptr<InstallDownloadHandlers> handlers,
                                           std::shared_ptr<DiskWorkRunner> diskWork)
    : handlers_(std::move(handlers)),
      diskWork_(diskWork ? std::move(diskWork) : std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{})) {}

asio::awaitable<void> PreviewInstallRoutes::serveOta(preview::PreviewRequest request, PreviewFraming::Writer writer,
                                                     std::shared_ptr<PreviewRelayEnd> end) {
    auto facts = previewInstallFacts(request);
    std::optional<InstallAnswer> answer;
    if (handlers_) answer = co_await handlers_->handleOta(std::move(facts.path), std::move(facts.method), std::move(facts.range));
    co_await serve(std::move(request), std::move(answer), ota, std::move(writer), std::move(end));
}

asio::awaitable<void> PreviewInstallRoutes::serveAndroidInstall(preview::PreviewRequest request,
                                                                PreviewFraming::Writer writer,
                                                                std::shared_ptr<PreviewRelayEnd> end) {
    auto facts = previewInstallFacts(request);
    std::optional<InstallAnswer> answer;
    if (handlers_)
        answer = co_await handlers_->handleAndroidInstall(std::move(facts.path), std::move(facts.method),
                                                          std::move(facts.range));
    co_await serve(std::move(request), std::move(answer), androidInstall, std::move(writer), std::move(end));
}

asio::awaitable<void> PreviewInstallRoutes::serve(preview::PreviewRequest request, std::optional<InstallAnswer> answer,
                                                  const Route& route, PreviewFraming::Writer writer,
                                                  std::shared_ptr<PreviewRelayEnd> end) {
    // The stream ended while the handler looked: there is no one left to answer.
    if (PreviewRelayEnd::endedBy(end)) co_return;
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
            co_await sendFileSlice(diskWork_, sessionId, std::move(file), route, writer, std::move(end));
        }
    }
}

asio::awaitable<void> PreviewInstallRoutes::sendFileSlice(std::shared_ptr<DiskWorkRunner> diskWork, std::string sessionId,
                                                          InstallFileAnswer answer, const Route& route,
                                                          PreviewFraming::Writer writer,
                                                          std::shared_ptr<PreviewRelayEnd> end) {
    std::string path = answer.file.string();
    const DiskStep reads = previewArtifactStep(path);
    PreviewServedFile file;
    std::optional<std::string> unanswered;
    try {
        file = co_await previewOpenOnDisk(diskWork, std::move(path));
    } catch (const DiskWorkError& error) {
        unanswered = error.what();
    }
    if (unanswered) {
        auto failed = PreviewFraming::gatewayErrorResponse(503, route.failureCode, *unanswered);
        co_await PreviewFraming::sendResponse(sessionId, std::move(failed), writer);
        co_return;
    }
    if (!file) {
        auto unreadable = PreviewFraming::gatewayErrorResponse(404, route.failureCode, route.unreadableText);
        co_await PreviewFraming::sendResponse(sessionId, std::move(unreadable), writer);
        co_return;
    }
    auto head = PreviewFraming::head(answer.status, answer.headerLines, true);
    const bool headWritten = co_await PreviewFraming::sendResponse(sessionId, std::move(head), writer);
    // A stream that took no write, or ended, takes none of the rest: the file is read no further.
    if (!headWritten) co_return;
    auto offset = static_cast<off_t>(answer.offset);
    auto remaining = answer.length;
    std::string room;
    auto piece = co_await previewFilePieceOnDisk(diskWork, reads, file, offset, remaining, std::move(room));
    while (!piece.empty() && !PreviewRelayEnd::endedBy(end)) {
        offset += static_cast<off_t>(piece.size());
        remaining -= piece.size();
        // The next piece is read while this one is sent, into the room of the one before.
        auto sent = co_await PreviewFraming::sendChunkWhileReading(
            sessionId, std::move(piece), writer, previewFilePieceOnDisk(diskWork, reads, file, offset, remaining, std::move(room)));
        if (!sent.written) co_return;
        piece = std::move(sent.piece);
        room = std::move(sent.spent);
    }
    if (PreviewRelayEnd::endedBy(end)) co_return;
    std::string last;
    co_await PreviewFraming::sendChunk(std::move(sessionId), std::move(last), true, std::move(writer));
}

}  // namespace tamzil::host

// The preview gateway stream against fetching the same bytes directly, and against the floor (a bare
// grpc++ peer fetching the bytes from the origin and streaming them on the same protocol): a 256 MiB
// body and 1 KiB requests, from one local origin, through a grpc++ gateway on loopback over TLS.
#include "bench/support/PreviewBenchFloor.hpp"
#include "bench/support/PreviewBenchGateway.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t largeBytes = 256u << 20;
constexpr std::size_t smallBytes = 1024;

// Answers GET /bytes/N with N bytes of one prepared buffer, keeping connections alive.
class PreviewBenchOrigin {
public:
    PreviewBenchOrigin() : bytes_(largeBytes, 'x'), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        std::thread([this] {
            for (;;) std::thread([this, socket = acceptor_.accept()]() mutable { serve(std::move(socket)); }).detach();
        }).detach();
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

private:
    void serve(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::empty_body> request;
            boost::system::error_code error;
            http::read(socket, buffer, request, error);
            if (error) return;
            const std::string_view target = request.target();
            const auto count = std::min<std::size_t>(std::strtoull(std::string(target.substr(target.rfind('/') + 1)).c_str(), nullptr, 10), largeBytes);
            const auto head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(count) + "\r\n\r\n";
            asio::write(socket, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(bytes_.data(), count)}, error);
            if (error) return;
        }
    }

    std::string bytes_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

// A gateway request for `path` of the origin on `target`.
tamzil::bench::PreviewBenchGateway::ServerMessage previewRequest(std::string sessionId, std::string path, std::string target) {
    tamzil::bench::PreviewBenchGateway::ServerMessage message;
    auto& request = *message.mutable_http_request();
    request.set_session_id(std::move(sessionId));
    request.set_method("GET");
    request.set_path(std::move(path));
    request.set_target(std::move(target));
    return message;
}

// One kept-alive connection to the origin.
class PreviewBenchDirect {
public:
    explicit PreviewBenchDirect(const std::string& port) : socket_(io_) {
        buffer_.reserve(64 * 1024);  // as the host's local connections do
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});
    }
    std::size_t fetch(std::size_t bytes) {
        return fetchPieces(bytes, scratch_, scratchBytes, [](std::size_t) {});
    }
    // GET /bytes/N, the body read into `room` in pieces of at most `pieceBytes`, each handed to `sink` by
    // its size; the body bytes received. A sink may shorten the room to the last piece.
    template <typename Sink>
    std::size_t fetchPieces(std::size_t bytes, std::string& room, std::size_t pieceBytes, Sink&& sink) {
        http::request<http::empty_body> request(http::verb::get, "/bytes/" + std::to_string(bytes), 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket_, request);
        // Read in pieces into one buffer, as the host reads local answers.
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(largeBytes + 1);
        http::read_header(socket_, buffer_, parser);
        std::size_t received = 0;
        while (!parser.is_done()) {
            if (room.size() != pieceBytes) room.resize(pieceBytes);
            parser.get().body().data = room.data();
            parser.get().body().size = room.size();
            boost::system::error_code error;
            http::read(socket_, buffer_, parser, error);
            if (error && error != http::error::need_buffer) throw boost::system::system_error(error);
            const std::size_t got = room.size() - parser.get().body().size;
            received += got;
            if (got > 0) sink(got);
        }
        return received;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    static constexpr std::size_t scratchBytes = 256 * 1024;
    std::string scratch_;
};

// The host's preview stream connected to the loopback gateway, asked one request at a time.
class PreviewBenchStream {
public:
    explicit PreviewBenchStream(std::string originPort) : originPort_(std::move(originPort)) {}
    ~PreviewBenchStream() {
        gateway_.reset();
        io_.settle();
    }

    std::size_t fetch(std::size_t bytes) {
        const auto id = "s" + std::to_string(++requests_);
        return gateway_->exchange(previewRequest(id, "/bytes/" + std::to_string(bytes), originPort_)).bodyBytes;
    }
    // An install path with no install handlers: answered 404 at once, without a local fetch (the
    // host's own round trip on the stream).
    void unknownInstallPath() {
        const auto id = "u" + std::to_string(++requests_);
        if (gateway_->exchange(previewRequest(id, "/ota/none", originPort_)).status != 404)
            throw std::runtime_error("an unknown install path was found");
    }

private:
    tamzil::testing::IoThread io_;
    tamzil::host::PreviewSessionCache cache_{std::make_shared<tamzil::host::PreviewLocalTrust>("/nonexistent")};
    std::optional<tamzil::bench::PreviewBenchGateway> gateway_{
        std::in_place, io_.executor(), std::make_shared<tamzil::host::PreviewLocalProxy>(cache_, nullptr), cache_};
    std::string originPort_;
    int requests_ = 0;
};

// The floor: the same request on the same protocol, answered by a bare peer that fetches the bytes from the
// same origin on a kept-alive connection of its own, as plainly as the direct fetch does, each piece read
// straight into the message it is written in.
class PreviewBenchBare {
public:
    explicit PreviewBenchBare(const std::string& originPort)
        : origin_(originPort), floor_([this](const auto& request, auto& stream) { answer(request, stream); }) {}

    std::size_t fetch(std::size_t bytes) {
        const auto id = "f" + std::to_string(++requests_);
        return floor_.exchange(previewRequest(id, "/bytes/" + std::to_string(bytes), "3000")).bodyBytes;
    }

private:
    using Floor = tamzil::bench::PreviewBenchFloor;

    void answer(const tamzil::v1::preview::PreviewRequest& request, Floor::Stream& stream) {
        const auto& path = request.path();
        const auto count = std::min<std::size_t>(std::strtoull(path.c_str() + path.rfind('/') + 1, nullptr, 10), largeBytes);
        // Whole up to 1 MiB, streamed above, as the host answers.
        if (count <= tamzil::host::PreviewLocalProxy::wholeBodyLimit) {
            std::string body;
            origin_.fetchPieces(count, wholeRoom_, wholePieceBytes, [&](std::size_t got) { body.append(wholeRoom_, 0, got); });
            Floor::writeWhole(stream, request.session_id(), 200, std::move(body));
            return;
        }
        Floor::writeHead(stream, request.session_id(), 200, {"content-type: application/octet-stream"});
        Floor::ClientMessage chunk;
        auto& data = *chunk.mutable_http_body_chunk()->mutable_data();
        origin_.fetchPieces(count, data, Floor::chunkBytes, [&](std::size_t got) {
            data.resize(got);  // shorter for the last piece only
            Floor::writeChunk(stream, chunk, request.session_id(), false);
        });
        data.clear();
        Floor::writeChunk(stream, chunk, request.session_id(), true);
    }

    static constexpr std::size_t wholePieceBytes = 64 * 1024;
    std::string wholeRoom_;
    PreviewBenchDirect origin_;
    Floor floor_;
    int requests_ = 0;
};

template <typename Fetch>
double previewSeconds(Fetch&& fetch, std::size_t bytes) {
    const auto start = Clock::now();
    if (fetch(bytes) != bytes) throw std::runtime_error("a short body");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double previewMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void previewReport(const char* what, const char* ratio, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: %s, min %.2f / median %.2f / max %.2f\n", what, ratio, ratios.front(), previewMedian(ratios),
                ratios.back());
}

struct PreviewRatios {
    std::vector<double> gatewayToDirect, floorToDirect, gatewayToFloor;
    void add(double gateway, double bare, double bareFloor) {
        gatewayToDirect.push_back(gateway / bare);
        floorToDirect.push_back(bareFloor / bare);
        gatewayToFloor.push_back(gateway / bareFloor);
    }
    void report(const char* what, const char* aims) const {
        std::printf("%s%s\n", what, aims);
        previewReport("  ", "gateway / direct", gatewayToDirect);
        previewReport("  ", "floor / direct", floorToDirect);
        previewReport("  ", "host's share, gateway / floor", gatewayToFloor);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // "small": the 1 KiB requests only (for a profile of them).
    const bool smallOnly = argc > 2 && std::string(argv[2]) == "small";
    const int smallRequests = 300;
    PreviewBenchOrigin origin;
    std::printf("origin on 127.0.0.1:%s\n", origin.port().c_str());
    std::fflush(stdout);
    PreviewBenchDirect direct(origin.port());
    PreviewBenchStream stream(origin.port());
    PreviewBenchBare bare(origin.port());
    const auto viaStream = [&](std::size_t bytes) { return stream.fetch(bytes); };
    const auto viaDirect = [&](std::size_t bytes) { return direct.fetch(bytes); };
    const auto viaFloor = [&](std::size_t bytes) { return bare.fetch(bytes); };
    previewSeconds(viaStream, smallBytes);  // the first exchange opens the local connection
    previewSeconds(viaDirect, smallBytes);
    previewSeconds(viaFloor, smallBytes);

    PreviewRatios large, small;
    for (int round = 0; round < rounds; ++round) {
        // The order turns round by round, so that drift hits every variant alike.
        double seconds[3] = {1, 1, 1};
        for (int turn = 0; turn < 3 && !smallOnly; ++turn) {
            const int variant = (round + turn) % 3;
            if (variant == 0) seconds[0] = previewSeconds(viaStream, largeBytes);
            else if (variant == 1) seconds[1] = previewSeconds(viaDirect, largeBytes);
            else seconds[2] = previewSeconds(viaFloor, largeBytes);
        }
        const double gateway = seconds[0], plain = seconds[1], bareFloor = seconds[2];
        large.add(gateway, plain, bareFloor);
        std::vector<double> gatewaySmall, bareSmall, floorSmall, hostOnly;
        for (int i = 0; i < smallRequests; ++i) {
            gatewaySmall.push_back(previewSeconds(viaStream, smallBytes));
            bareSmall.push_back(previewSeconds(viaDirect, smallBytes));
            floorSmall.push_back(previewSeconds(viaFloor, smallBytes));
            const auto start = Clock::now();
            stream.unknownInstallPath();
            hostOnly.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double gatewayP50 = previewMedian(gatewaySmall), bareP50 = previewMedian(bareSmall),
                     floorP50 = previewMedian(floorSmall);
        small.add(gatewayP50, bareP50, floorP50);
        std::printf("round %d: 256 MiB %.3f s vs %.3f s direct vs %.3f s floor (%.0f / %.0f / %.0f MB/s); "
                    "1 KiB p50 %.1f us vs %.1f us direct vs %.1f us floor (a 404 without a local fetch %.1f us)\n",
                    round + 1, gateway, plain, bareFloor, largeBytes / gateway / 1e6, largeBytes / plain / 1e6,
                    largeBytes / bareFloor / 1e6, gatewayP50 * 1e6, bareP50 * 1e6, floorP50 * 1e6,
                    previewMedian(hostOnly) * 1e6);
        std::fflush(stdout);
    }
    large.report("256 MiB body", " (aims: within 2x of direct, 1.2x of the floor)");
    small.report("1 KiB p50", " (aims: within 3x of direct, 1.3x of the floor)");
    return 0;
}

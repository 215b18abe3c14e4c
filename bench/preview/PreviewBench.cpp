// The preview gateway stream against fetching the same bytes directly: a 256 MiB body and
// 1 KiB requests, from one local origin, through a grpc++ gateway on loopback over TLS.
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

// One kept-alive connection to the origin.
class PreviewBenchDirect {
public:
    explicit PreviewBenchDirect(const std::string& port) : socket_(io_) {
        buffer_.reserve(64 * 1024);  // as the host's local connections do
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});
    }
    std::size_t fetch(std::size_t bytes) {
        http::request<http::empty_body> request(http::verb::get, "/bytes/" + std::to_string(bytes), 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket_, request);
        // Read in pieces into one scratch buffer, as the host reads local answers.
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(largeBytes + 1);
        http::read_header(socket_, buffer_, parser);
        std::size_t received = 0;
        while (!parser.is_done()) {
            parser.get().body().data = scratch_.data();
            parser.get().body().size = scratch_.size();
            boost::system::error_code error;
            http::read(socket_, buffer_, parser, error);
            if (error && error != http::error::need_buffer) throw boost::system::system_error(error);
            received += scratch_.size() - parser.get().body().size;
        }
        return received;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string scratch_ = std::string(256 * 1024, '\0');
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
        tamzil::bench::PreviewBenchGateway::ServerMessage message;
        auto& request = *message.mutable_http_request();
        request.set_session_id("s" + std::to_string(++requests_));
        request.set_method("GET");
        request.set_path("/bytes/" + std::to_string(bytes));
        request.set_target(originPort_);
        return gateway_->exchange(std::move(message)).bodyBytes;
    }

private:
    tamzil::testing::IoThread io_;
    tamzil::host::PreviewSessionCache cache_{std::make_shared<tamzil::host::PreviewLocalTrust>("/nonexistent")};
    std::optional<tamzil::bench::PreviewBenchGateway> gateway_{
        std::in_place, io_.executor(), std::make_shared<tamzil::host::PreviewLocalProxy>(cache_, nullptr), cache_};
    std::string originPort_;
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

void previewReport(const char* what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: gateway / direct, min %.2f / median %.2f / max %.2f\n", what, ratios.front(), previewMedian(ratios),
                ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int smallRequests = 300;
    PreviewBenchOrigin origin;
    std::printf("origin on 127.0.0.1:%s\n", origin.port().c_str());
    std::fflush(stdout);
    PreviewBenchDirect direct(origin.port());
    PreviewBenchStream stream(origin.port());
    const auto viaStream = [&](std::size_t bytes) { return stream.fetch(bytes); };
    const auto viaDirect = [&](std::size_t bytes) { return direct.fetch(bytes); };
    previewSeconds(viaStream, smallBytes);  // the first exchange opens the local connection
    previewSeconds(viaDirect, smallBytes);

    std::vector<double> largeRatios, smallRatios;
    for (int round = 0; round < rounds; ++round) {
        const double gateway = previewSeconds(viaStream, largeBytes);
        const double bare = previewSeconds(viaDirect, largeBytes);
        largeRatios.push_back(gateway / bare);
        std::vector<double> gatewaySmall, bareSmall;
        for (int i = 0; i < smallRequests; ++i) {
            gatewaySmall.push_back(previewSeconds(viaStream, smallBytes));
            bareSmall.push_back(previewSeconds(viaDirect, smallBytes));
        }
        const double gatewayP50 = previewMedian(gatewaySmall), bareP50 = previewMedian(bareSmall);
        smallRatios.push_back(gatewayP50 / bareP50);
        std::printf("round %d: 256 MiB %.3f s vs %.3f s (%.0f vs %.0f MB/s); 1 KiB p50 %.1f us vs %.1f us\n", round + 1,
                    gateway, bare, largeBytes / gateway / 1e6, largeBytes / bare / 1e6, gatewayP50 * 1e6, bareP50 * 1e6);
    }
    previewReport("256 MiB body (aim: within 2x)", largeRatios);
    previewReport("1 KiB p50 (aim: within 3x)", smallRatios);
    return 0;
}

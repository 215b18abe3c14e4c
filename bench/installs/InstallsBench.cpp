// A 512 MiB IPA fetched as 64 ranges through the install handlers and the preview gateway stream,
// against reading the same file once and hashing it once with SHA-256, and against the floor: a bare
// grpc++ peer sending the same 64 ranges on the same protocol after one SHA-256 of the file.
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/AppBuildInstallHandlers.hpp"
#include "Tamzil_Host/AppBuilds/XcodeBuildStore.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "bench/support/PreviewBenchFloor.hpp"
#include "bench/support/PreviewBenchGateway.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace host = tamzil::host;
using Clock = std::chrono::steady_clock;

constexpr std::size_t installsIpaBytes = 512u << 20;
constexpr std::size_t installsRanges = 64;
constexpr std::size_t installsPiece = 8u << 20;
constexpr const char* installsBuildId = "5d1c0a7e-3b9f-4c2a-9e61-0c7b2f4d8a10";

// 512 MiB that do not repeat within a range, written once.
void writeInstallsIpa(const std::filesystem::path& file) {
    std::string piece(installsPiece, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < installsIpaBytes; written += piece.size()) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            std::memcpy(piece.data() + i, &state, 8);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (!out) throw std::runtime_error("cannot write the IPA");
}

// A new modification time: the next token check hashes the file again, as the first download of a build does.
void touchInstallsIpa(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || ::futimens(fd, nullptr) != 0) throw std::runtime_error("cannot touch the IPA");
    ::close(fd);
}

// The baseline: one read of the whole file in 8 MiB pieces, then one SHA-256 pass over it.
std::size_t readAndHashOnce(const std::filesystem::path& file) {
    std::vector<char> buffer(installsPiece);
    std::size_t total = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("cannot open the IPA");
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (pass == 1) EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            if (pass == 0) total += static_cast<std::size_t>(got);
            else EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (pass == 1) EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        ::close(fd);
    }
    return total;
}

// A gateway request for one "bytes=first-last" range of the IPA.
tamzil::bench::PreviewBenchGateway::ServerMessage installsRangeRequest(std::string sessionId, std::string path,
                                                                      std::size_t first, std::size_t last) {
    tamzil::bench::PreviewBenchGateway::ServerMessage message;
    auto& request = *message.mutable_http_request();
    request.set_session_id(std::move(sessionId));
    request.set_method("GET");
    request.set_path(std::move(path));
    request.set_target("3000");
    request.add_header_lines("range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
    return message;
}

// The host side: the xcode and android services behind the preview proxy's install routes, the host's preview
// stream connected to a grpc++ gateway on loopback over TLS, and one minted install link.
class InstallsBenchHost {
public:
    explicit InstallsBenchHost(const std::filesystem::path& support) : support_(support) {}
    ~InstallsBenchHost() {
        gateway_.reset();
        io_.settle();
    }

    // The token of a fresh install link (hashes the IPA).
    void mint() {
        tamzil::v1::xcode::InstallUrlRequest request;
        request.set_build_id(installsBuildId);
        const auto link = io_.run(xcode_->getInstallUrl(request, "bench-user", std::string("phone-1")), std::chrono::seconds(60));
        token_ = link.install_url().substr(link.install_url().rfind("%3D") + 3);
    }

    // One "bytes=first-last" range of the IPA through the gateway stream; the body bytes received.
    std::size_t fetchRange(std::size_t first, std::size_t last) {
        const auto path = std::string("/ota/") + installsBuildId + "/Tamzil.ipa?token=" + token_;
        const auto answer = gateway_->exchange(installsRangeRequest("r" + std::to_string(++requests_), path, first, last));
        if (answer.status != 206) throw std::runtime_error("range answered with status " + std::to_string(answer.status));
        return answer.bodyBytes;
    }

private:
    std::filesystem::path support_;
    tamzil::identity::InstallArtifactToken tokens_;
    tamzil::testing::IoThread io_;
    std::shared_ptr<host::XcodeService> xcode_ = host::XcodeService::make(
        {io_.executor(), nullptr, nullptr, support_, "bench-host", &tokens_, "https://links.example/ota/"});
    std::shared_ptr<host::AndroidService> android_ =
        host::AndroidService::make({io_.executor(), nullptr, nullptr, support_, "bench-host", &tokens_, "relay.example"});
    std::shared_ptr<host::AppBuildInstallHandlers> handlers_ = std::make_shared<host::AppBuildInstallHandlers>(
        xcode_, android_, [] { return std::string("bench-user"); }, "relay.example");
    host::PreviewSessionCache cache_{std::make_shared<host::PreviewLocalTrust>("/nonexistent")};
    std::optional<tamzil::bench::PreviewBenchGateway> gateway_{
        std::in_place, io_.executor(), std::make_shared<host::PreviewLocalProxy>(cache_, handlers_), cache_};
    std::string token_;
    int requests_ = 0;
};

// The floor: each range read with pread into one reused chunk message and written on a bare grpc++
// stream; a range from the first byte hashes the file first, as a first download's token check does.
class InstallsBenchFloor {
public:
    explicit InstallsBenchFloor(std::filesystem::path ipa) : ipa_(std::move(ipa)) {}

    std::size_t fetchRange(std::size_t first, std::size_t last) {
        const auto path = std::string("/ota/") + installsBuildId + "/Tamzil.ipa";
        const auto answer = floor_.exchange(installsRangeRequest("f" + std::to_string(++requests_), path, first, last));
        if (answer.status != 206) throw std::runtime_error("the floor answered with status " + std::to_string(answer.status));
        return answer.bodyBytes;
    }

private:
    void answer(const tamzil::v1::preview::PreviewRequest& request, tamzil::bench::PreviewBenchFloor::Stream& stream) {
        using Floor = tamzil::bench::PreviewBenchFloor;
        const auto& line = request.header_lines(0);
        const auto dash = line.find('-');
        const std::size_t first = std::strtoull(line.c_str() + line.find('=') + 1, nullptr, 10);
        const std::size_t last = std::strtoull(line.c_str() + dash + 1, nullptr, 10);
        if (first == 0) tamzil::identity::InstallArtifactToken::fileSHA256Hex(ipa_);
        const int fd = ::open(ipa_.c_str(), O_RDONLY | O_CLOEXEC);
        Floor::writeHead(stream, request.session_id(), 206,
                         {"content-type: application/octet-stream",
                          "content-range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(installsIpaBytes)});
        Floor::ClientMessage chunk;
        auto& data = *chunk.mutable_http_body_chunk()->mutable_data();
        for (std::size_t at = first; at <= last;) {
            data.resize(std::min(Floor::chunkBytes, last + 1 - at));
            const auto got = ::pread(fd, data.data(), data.size(), static_cast<off_t>(at));
            if (got <= 0) break;
            data.resize(static_cast<std::size_t>(got));
            at += static_cast<std::size_t>(got);
            Floor::writeChunk(stream, chunk, request.session_id(), false);
        }
        ::close(fd);
        data.clear();
        Floor::writeChunk(stream, chunk, request.session_id(), true);
    }

    std::filesystem::path ipa_;
    tamzil::bench::PreviewBenchFloor floor_{[this](const auto& request, auto& stream) { answer(request, stream); }};
    int requests_ = 0;
};

double installsSeconds(const std::function<std::size_t()>& fetch) {
    const auto start = Clock::now();
    if (fetch() != installsIpaBytes) throw std::runtime_error("a short download");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tamzil::testing::TemporaryDirectory folder;
    const auto buildFolder = folder.path() / "builds" / "bench-00000000" / installsBuildId;
    tamzil::v1::xcode::Build build;
    build.set_build_id(installsBuildId);
    build.set_status(tamzil::v1::xcode::BUILD_STATUS_SUCCESS);
    build.set_bundle_id("com.example.Bench");
    host::XcodeBuildStore::writeBuildRecord(build, buildFolder);
    const auto ipa = buildFolder / "Tamzil.ipa";
    writeInstallsIpa(ipa);

    InstallsBenchHost bench(folder.path());
    InstallsBenchFloor floorPeer(ipa);
    bench.mint();
    const std::size_t rangeBytes = installsIpaBytes / installsRanges;
    const auto allRanges = [&] {
        std::size_t total = 0;
        for (std::size_t first = 0; first < installsIpaBytes; first += rangeBytes)
            total += bench.fetchRange(first, first + rangeBytes - 1);
        return total;
    };
    const auto viaGateway = [&] {
        touchInstallsIpa(ipa);
        return allRanges();
    };
    // A new modification time for the floor too, so that its first range hashes the file as the host's does.
    const auto viaFloor = [&] {
        touchInstallsIpa(ipa);
        std::size_t total = 0;
        for (std::size_t first = 0; first < installsIpaBytes; first += rangeBytes)
            total += floorPeer.fetchRange(first, first + rangeBytes - 1);
        return total;
    };
    const auto baseline = [&] { return readAndHashOnce(ipa); };
    installsSeconds(viaGateway);  // the first exchange opens everything on the way
    installsSeconds(baseline);
    installsSeconds(viaFloor);

    std::vector<double> ratios, floorRatios, shares;
    for (int round = 0; round < rounds; ++round) {
        // The order turns round by round, so that drift hits every variant alike.
        double seconds[3] = {};
        for (int turn = 0; turn < 3; ++turn) {
            const int variant = (round + turn) % 3;
            if (variant == 0) seconds[0] = installsSeconds(viaGateway);
            else if (variant == 1) seconds[1] = installsSeconds(baseline);
            else seconds[2] = installsSeconds(viaFloor);
        }
        const double gateway = seconds[0], plain = seconds[1], bare = seconds[2];
        ratios.push_back(gateway / plain);
        floorRatios.push_back(bare / plain);
        shares.push_back(gateway / bare);
        // The same ranges again with the digest known: what the transfer alone takes.
        const double cached = installsSeconds(allRanges);
        std::printf("round %d: 64 ranges %.3f s (%.0f MB/s; %.3f s with the digest cached), read + SHA-256 %.3f s, "
                    "floor %.3f s; gateway / read %.2f, gateway / floor %.2f\n",
                    round + 1, gateway, installsIpaBytes / gateway / 1e6, cached, plain, bare, gateway / plain,
                    gateway / bare);
        std::fflush(stdout);
    }
    const auto report = [](const char* what, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        std::printf("%s: min %.2f / median %.2f / max %.2f\n", what, values.front(), values[values.size() / 2],
                    values.back());
    };
    report("512 MiB as 64 ranges / read + SHA-256 (aim: within 1.5x)", ratios);
    report("floor / read + SHA-256", floorRatios);
    report("host's share, 64 ranges / floor (aim: within 1.2x)", shares);
    return 0;
}

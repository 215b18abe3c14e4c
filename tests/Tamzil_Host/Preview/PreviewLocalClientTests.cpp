// Local exchanges: the address rule, the portless authority, the per-host session cache and a real server.
#include "Tamzil_Host/Preview/PreviewAddressRule.hpp"
#include "Tamzil_Host/Preview/PreviewBodyInflater.hpp"
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TestCertificate.hpp"
#include "PreviewTestSupport.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

namespace tamzil::host {
namespace {

using tamzil::testing::IoThread;

TEST(PreviewAddressRule, AllowsLoopbackAndPrivateRangesOnly) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"127.0.0.1", true},      {"127.255.0.9", true},   {"::1", true},          {"10.1.2.3", true},
        {"172.16.0.1", true},     {"172.31.255.255", true}, {"172.32.0.1", false},  {"172.15.0.1", false},
        {"192.168.0.10", true},   {"192.169.0.1", false},  {"fc00::1", true},      {"fdab::5", true},
        {"fe80::1", false},       {"8.8.8.8", false},      {"0.0.0.0", false},     {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false}, {"2001:db8::1", false}, {"169.254.1.1", false},
    };
    for (const auto& [text, allowed] : cases)
        EXPECT_EQ(PreviewAddressRule::allows(boost::asio::ip::make_address(text)), allowed) << text;
}

TEST(PreviewLocalTrust, LoadsTheFirstCertificateOfTheAuthorityFile) {
    tamzil::testing::TemporaryDirectory folder;
    const auto first = tamzil::testing::TestCertificate::make().certificatePem;
    const auto second = tamzil::testing::TestCertificate::make().certificatePem;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder.path() / name) << text;
        return folder.path() / name;
    };
    const auto firstDer = PreviewLocalTrust::loadLocalCA(write("one.pem", first));
    ASSERT_TRUE(firstDer);
    EXPECT_EQ(PreviewLocalTrust::loadLocalCA(write("two.pem", "some notes\n\n" + first + second)), firstDer);
    EXPECT_NE(PreviewLocalTrust::loadLocalCA(write("other.pem", second)), firstDer);
    auto broken = first;
    broken.insert(broken.find('\n', broken.find("BEGIN")) + 5, "!");
    EXPECT_FALSE(PreviewLocalTrust::loadLocalCA(write("broken.pem", broken)));
    EXPECT_FALSE(PreviewLocalTrust::loadLocalCA(folder.path() / "missing.pem"));
}

PreviewLocalUrl previewUrlFor(const std::string& host) {
    return PreviewLocalUrl{"http", host, "80", "/"};
}

TEST(PreviewSessionCache, KeysByHostAndEvictsTheOldestBeyondThirtyTwo) {
    PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>("/nonexistent"));
    const auto first = cache.sessionForRequest(PreviewLocalUrl{"http", "127.0.0.1", "3000", "/"});
    EXPECT_EQ(cache.sessionForRequest(PreviewLocalUrl{"http", "127.0.0.1", "4000", "/"}), first);
    const auto second = cache.sessionForRequest(previewUrlFor("Host-1.localhost"));
    EXPECT_EQ(cache.sessionForRequest(previewUrlFor("host-1.LOCALHOST")), second);
    for (int i = 2; i < 32; ++i) cache.sessionForRequest(previewUrlFor("host-" + std::to_string(i) + ".localhost"));
    EXPECT_TRUE(cache.holds("127.0.0.1"));
    EXPECT_FALSE(first->invalidated());
    cache.sessionForRequest(previewUrlFor("host-32.localhost"));  // the 33rd host
    EXPECT_FALSE(cache.holds("127.0.0.1"));
    EXPECT_TRUE(first->invalidated());
    cache.sessionForRequest(previewUrlFor("host-1.localhost"));  // asking again does not protect it
    cache.sessionForRequest(previewUrlFor("host-33.localhost"));
    EXPECT_FALSE(cache.holds("host-1.localhost"));
    EXPECT_TRUE(second->invalidated());
    EXPECT_TRUE(cache.holds("host-2.localhost"));
}

TEST(PreviewLocalSession, ReusesConnectionsAndRefusesPublicAddresses) {
    tamzil::testing::PreviewNodeServer server;
    IoThread io;
    PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>("/nonexistent"));
    const auto fetch = [&](std::string host, std::string target) -> boost::asio::awaitable<std::pair<unsigned, std::string>> {
        PreviewLocalRequest request;
        request.url = PreviewLocalUrl{"http", host, server.port(), target};
        const auto session = cache.sessionForRequest(request.url);
        auto exchange = co_await session->start(request);
        auto body = co_await exchange->readAll();
        co_return std::make_pair(exchange->head().result_int(), std::move(body));
    };
    for (int round = 0; round < 3; ++round) {
        const auto [status, body] = io.run(fetch("127.0.0.1", "/plain"));
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(body, "hello");
    }
    const auto [redirect, empty] = io.run(fetch("127.0.0.1", "/redirect"));
    EXPECT_EQ(redirect, 302u);
    EXPECT_EQ(io.run(fetch("app.localhost", "/plain")).second, "hello");  // names under localhost are loopback
    EXPECT_THROW(io.run(fetch("8.8.8.8", "/plain")), PreviewLocalError);
}

TEST(PreviewLocalSession, PiecesAreReadAsTheyArriveOrFullWhenAsked) {
    tamzil::testing::PreviewNodeServer server;
    IoThread io;
    PreviewSessionCache cache(std::make_shared<PreviewLocalTrust>("/nonexistent"));
    const auto pieceSizes = [&](bool full) -> boost::asio::awaitable<std::vector<std::size_t>> {
        PreviewLocalRequest request;
        request.url = PreviewLocalUrl{"http", "127.0.0.1", server.port(), "/trickle"};
        auto exchange = co_await cache.sessionForRequest(request.url)->start(request);
        if (full) exchange->readFullPieces();
        std::vector<std::size_t> sizes;
        while (true) {
            const auto piece = co_await exchange->next();
            if (piece.empty()) co_return sizes;
            sizes.push_back(piece.size());
        }
    };
    // Full pieces leave as whole chunks, without a copy into the next one.
    constexpr auto piece = PreviewLocalExchange::pieceBytes;
    EXPECT_EQ(io.run(pieceSizes(true)), (std::vector<std::size_t>{piece, piece, piece}));
    // Otherwise what has arrived, as an event stream needs: each write is read whole while the
    // server holds the next one back until told.
    const auto bytesPerWrite = [&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
        PreviewLocalRequest request;
        request.url = PreviewLocalUrl{"http", "127.0.0.1", server.port(), "/pieces-told"};
        auto exchange = co_await cache.sessionForRequest(request.url)->start(request);
        std::vector<std::size_t> writes;
        std::size_t taken = 0;
        while (true) {
            const auto piece = co_await exchange->next();
            if (piece.empty()) co_return writes;
            taken += piece.size();
            if (taken < 16 * 1024) continue;
            writes.push_back(taken);
            taken = 0;
            server.tell("next");
        }
    };
    EXPECT_EQ(io.run(bytesPerWrite()), (std::vector<std::size_t>{16 * 1024, 16 * 1024, 16 * 1024}));
}

// zlib's deflate of the text: windowBits 15 + 16 for gzip, 15 for the zlib wrapper, -15 for raw deflate.
std::string previewDeflated(const std::string& text, int windowBits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(PreviewBodyInflater, DecodesInBoundedPiecesWhateverTheWrapperAndTheCuts) {
    std::string text(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>(i / 4096);
    for (const int windowBits : {15 + 16, 15, -15}) {
        const auto coded = previewDeflated(text, windowBits);
        // Pieces of 1 byte first (the wrapper is not known from it), then larger ones.
        for (const std::size_t firstPiece : {std::size_t{1}, std::size_t{2}, coded.size()}) {
            const auto inflater = PreviewBodyInflater::forCoding(windowBits == 15 + 16 ? "gzip" : "Deflate");
            ASSERT_TRUE(inflater);
            std::string decoded;
            std::size_t largest = 0;
            for (std::size_t at = 0; at < coded.size();) {
                const auto size = at == 0 ? firstPiece : std::min<std::size_t>(coded.size() - at, 1000);
                ASSERT_TRUE(inflater->wantsInput());
                inflater->give(coded.substr(at, size));
                at += size;
                while (!inflater->wantsInput()) {
                    const auto piece = inflater->take(65536);
                    largest = std::max(largest, piece.size());
                    decoded += piece;
                }
            }
            EXPECT_EQ(decoded.size(), text.size()) << windowBits << " " << firstPiece;
            EXPECT_TRUE(decoded == text) << windowBits << " " << firstPiece;
            EXPECT_EQ(largest, 65536u);
        }
    }
    EXPECT_FALSE(PreviewBodyInflater::forCoding("br"));
    const auto corrupt = PreviewBodyInflater::forCoding("gzip");
    corrupt->give(std::string(64, '\xff'));
    EXPECT_THROW(corrupt->take(1024), std::runtime_error);
}

TEST(PreviewBodyInflater, GivesWhatZlibStillHoldsAfterTakingEveryCodedByte) {
    // One piece and ten bytes: the raw coding has no trailer left to read once the piece is full.
    constexpr std::size_t piece = PreviewLocalExchange::pieceBytes;
    std::string text;
    while (text.size() < piece + 10) text += "raw deflated text ";
    text.resize(piece + 10);
    for (const int windowBits : {15 + 16, 15, -15}) {
        const auto inflater = PreviewBodyInflater::forCoding(windowBits == 15 + 16 ? "gzip" : "deflate");
        inflater->give(previewDeflated(text, windowBits));
        std::vector<std::size_t> pieces;
        std::string decoded;
        while (!inflater->wantsInput()) {
            auto taken = inflater->take(piece);
            if (!taken.empty()) pieces.push_back(taken.size());
            decoded += taken;
        }
        EXPECT_EQ(pieces, (std::vector<std::size_t>{piece, 10})) << windowBits;
        EXPECT_TRUE(decoded == text) << windowBits;
    }
}

}  // namespace
}  // namespace tamzil::host

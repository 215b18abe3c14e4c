// A display that greets a client and then goes away, inside Xlib's open: the host lives on.
#include "Platform/Simulator/XConnection.hpp"
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamzil::platform::testing {
namespace {

using namespace std::chrono_literals;

// Little-endian X11 wire fields, as a client that opened with 'l' reads them.
struct WireBytes {
    std::vector<std::uint8_t> bytes;
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void u16(std::uint16_t value) { u8(value & 0xff), u8(value >> 8); }
    void u32(std::uint32_t value) { u16(value & 0xffff), u16(value >> 16); }
    void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
};

// The smallest setup reply Xlib takes: one screen of one 24-bit TrueColor visual.
std::vector<std::uint8_t> setupReply() {
    constexpr std::string_view vendor = "tamzil";  // 6 bytes, padded to 8
    WireBytes body;
    body.u32(1);            // release
    body.u32(0x00200000);   // resource id base
    body.u32(0x001fffff);   // resource id mask
    body.u32(0);            // motion buffer size
    body.u16(vendor.size());
    body.u16(0xffff);       // maximum request length
    body.u8(1);             // screens
    body.u8(1);             // pixmap formats
    body.u8(0), body.u8(0), body.u8(32), body.u8(32);  // byte orders, scanline unit and pad
    body.u8(8), body.u8(255);                          // keycodes
    body.zeros(4);
    for (const char c : vendor) body.u8(static_cast<std::uint8_t>(c));
    body.zeros(2);
    body.u8(24), body.u8(32), body.u8(32), body.zeros(5);  // the format
    body.u32(0x100), body.u32(0x20), body.u32(0xffffff), body.u32(0), body.u32(0);  // root, colormap, pixels, masks
    body.u16(400), body.u16(800), body.u16(100), body.u16(200), body.u16(1), body.u16(1);
    body.u32(0x21);                                     // root visual
    body.u8(0), body.u8(0), body.u8(24), body.u8(1);    // backing stores, save unders, depth, depths
    body.u8(24), body.zeros(1), body.u16(1), body.zeros(4);
    body.u32(0x21), body.u8(4), body.u8(8), body.u16(256);  // TrueColor, 8 bits an entry
    body.u32(0xff0000), body.u32(0x00ff00), body.u32(0x0000ff), body.zeros(4);
    WireBytes reply;
    reply.u8(1), reply.zeros(1), reply.u16(11), reply.u16(0), reply.u16(static_cast<std::uint16_t>(body.bytes.size() / 4));
    reply.bytes.insert(reply.bytes.end(), body.bytes.begin(), body.bytes.end());
    return reply.bytes;
}

// A display on an abstract socket (so nothing on disk and no display another test uses)
// that answers one client's setup and closes as soon as it has.
class GreetAndGoDisplay {
public:
    GreetAndGoDisplay() {
        for (int number = 970; number < 1000 && listener_ < 0; ++number) {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(socket, 4) == 0) {
                listener_ = socket;
                name_ = ":" + std::to_string(number);
            } else {
                ::close(socket);
            }
        }
        if (listener_ >= 0) server_ = std::thread([this] { serveOne(); });
    }
    ~GreetAndGoDisplay() {
        ::shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    const std::string& name() const { return name_; }
    bool greeted() const { return greeted_; }

private:
    void serveOne() {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 30'000) != 1) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::array<std::uint8_t, 12> head{};
        if (readAll(client, head.data(), head.size())) {
            const auto padded = [](unsigned length) { return (length + 3) & ~3u; };
            std::vector<std::uint8_t> rest(padded(head[6] | head[7] << 8) + padded(head[8] | head[9] << 8));
            const auto reply = setupReply();
            if (readAll(client, rest.data(), rest.size()) && ::write(client, reply.data(), reply.size()) == ssize_t(reply.size()))
                greeted_ = true;
            // Gone once the client has asked its first question, as a display that dies then.
            std::uint8_t request = 0;
            if (greeted_) readAll(client, &request, 1);
        }
        ::close(client);
    }
    static bool readAll(int descriptor, std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            const auto got = ::read(descriptor, into, size);
            if (got <= 0) return false;
            into += got, size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int listener_ = -1;
    std::string name_;
    std::atomic<bool> greeted_{false};
    std::thread server_;
};

// Xlib's open sends requests of its own after the greeting; a display gone before their answers
// came reaches Xlib's I/O error path, whose default ends the process. The open fails instead.
// The host ignores SIGPIPE, as a write to a display that went must not end it: so does the case.
class XConnectionDyingDisplayTest : public ::testing::Test {
protected:
    XConnectionDyingDisplayTest() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~XConnectionDyingDisplayTest() override { std::signal(SIGPIPE, previous_); }

private:
    using Handler = void (*)(int);
    Handler previous_;
};

TEST_F(XConnectionDyingDisplayTest, ADisplayGoneJustAfterItsGreetingFailsTheOpenAndTheProcessLivesOn) {
    GreetAndGoDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no abstract display socket could be bound";
    EXPECT_EQ(XConnection::open(display.name(), 30s), nullptr);
    EXPECT_TRUE(display.greeted());
    EXPECT_TRUE(tamzil::testing::eventually([] { return XConnection::opensWaiting() == 0; }));
    // What stays behind of the lost open holds nothing another display's open needs.
    tamzil::testing::SimulatorXvfb xvfb(400, 800);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    EXPECT_NE(XConnection::open(xvfb.name(), 30s), nullptr);
}

}  // namespace
}  // namespace tamzil::platform::testing

// SimulatorXvfb, SimulatorXClient and SimulatorXWindow: Xlib and xcb kept to this file.
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern char** environ;

namespace tamzil::testing {

using namespace std::chrono_literals;

namespace {

// Xvfb's path on PATH, found before the fork: the child of a threaded process only calls what is safe there.
std::string simulatorXvfbPath() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/Xvfb";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

SimulatorXvfb::SimulatorXvfb(int width, int height) {
    const std::string program = simulatorXvfbPath();
    int ready[2];
    if (program.empty() || ::pipe2(ready, O_CLOEXEC) != 0) return;
    // The number is the lowest free one when it starts, so a display that another group's
    // Xvfb took meanwhile is never ours.
    const std::string fd = std::to_string(ready[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Ends with the test process (with the thread that started it), even when that one
        // dies without its destructors: no Xvfb is left behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Only the end Xvfb writes its number to stays open across the exec.
        ::fcntl(ready[1], F_SETFD, 0);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    if (pid_ < 0) pid_ = 0;
    ::close(ready[1]);
    std::string number;
    char c = 0;
    while (pid_ && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
}

SimulatorXvfb::~SimulatorXvfb() { stop(); }

void SimulatorXvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

void SimulatorXvfb::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SimulatorXvfb::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

SimulatorXClient::SimulatorXClient(const std::string& display, int width, int height,
                                   std::chrono::milliseconds interval)
    : thread_([this, display, width, height, interval] { run(display, width, height, interval); }) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!mapped_ && !ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

SimulatorXClient::~SimulatorXClient() {
    stop_ = true;
    cut();
    thread_.join();
}

void SimulatorXClient::cut() {
    std::lock_guard lock(socketMutex_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

std::vector<std::pair<int, int>> SimulatorXClient::presses() {
    std::lock_guard lock(mutex_);
    return presses_;
}

std::vector<std::pair<int, int>> SimulatorXClient::releases() {
    std::lock_guard lock(mutex_);
    return releases_;
}

namespace {

// A connected socket to the local display ":N" (its abstract name first, then its file), or -1.
int simulatorXSocket(const std::string& name) {
    if (name.size() < 2 || name[0] != ':') return -1;
    const std::string path = "/tmp/.X11-unix/X" + name.substr(1);
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        path.copy(address.sun_path + offset, sizeof(address.sun_path) - offset - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

void simulatorXSetText(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, const std::string& text) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

}  // namespace

// On a connection of its own through xcb, apart from Xlib's process-wide lock that the
// host's connects share, and on a socket the destructor can cut: every wait on the display
// ends when the object does, whatever the display does.
void SimulatorXClient::run(const std::string& name, int width, int height, std::chrono::milliseconds interval) {
    struct Ended {
        std::atomic<bool>& ended;
        ~Ended() { ended = true; }
    } ended{ended_};
    // A display just resumed from a stop may refuse a first connection while it catches up with
    // the ones that waited: connect again until the constructor's deadline.
    const auto until = std::chrono::steady_clock::now() + 30s;
    xcb_connection_t* connection = nullptr;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        const int fd = simulatorXSocket(name);
        if (fd >= 0) {
            {
                std::lock_guard lock(socketMutex_);
                socket_ = fd;
            }
            if (stop_) cut();
            connection = xcb_connect_to_fd(fd, nullptr);
            if (!xcb_connection_has_error(connection)) break;
            closeConnection(connection);
            connection = nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!connection) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t windowValues[] = {0, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                 XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, windowValues);
    simulatorXSetText(connection, window, XCB_ATOM_WM_CLASS, std::string("simulator") + '\0' + "Simulator" + '\0');
    simulatorXSetText(connection, window, XCB_ATOM_WM_NAME, "iPhone 17 Pro");
    xcb_map_window(connection, window);
    // The round trip shows the window mapped; a cut connection answers nothing.
    if (auto* focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)) {
        std::free(focus);
        mapped_ = true;
    }
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    std::uint32_t colour = 0x102030;
    xcb_create_gc(connection, gc, window, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    while (!stop_ && !xcb_connection_has_error(connection)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const auto type = event->response_type & 0x7F;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
                std::lock_guard lock(mutex_);
                (type == XCB_BUTTON_PRESS ? presses_ : releases_).emplace_back(button->event_x, button->event_y);
            }
            std::free(event);
        }
        colour = (colour + 0x203040) & 0xFFFFFF;
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
        xcb_poly_fill_rectangle(connection, window, gc, 1, &whole);
        xcb_flush(connection);
        std::this_thread::sleep_for(interval);
    }
    closeConnection(connection);
}

// The socket is forgotten before it closes, so a cut never reaches a descriptor reused meanwhile.
void SimulatorXClient::closeConnection(xcb_connection_t* connection) {
    std::lock_guard lock(socketMutex_);
    socket_ = -1;
    xcb_disconnect(connection);
}

SimulatorXWindow::SimulatorXWindow(const std::string& name, int width, int height) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return;
    display_ = display;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                              static_cast<unsigned>(height), 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    window_ = window;
}

SimulatorXWindow::~SimulatorXWindow() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void SimulatorXWindow::destroy() {
    if (!display_ || window_ == 0) return;
    XDestroyWindow(static_cast<Display*>(display_), window_);
    XSync(static_cast<Display*>(display_), False);
    window_ = 0;
}

}  // namespace tamzil::testing

#include "Platform/Simulator/XMacroEnd.hpp"

// SimulatorXvfb and SimulatorXClient: Xlib kept to this file.
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace tamzil::testing {

using namespace std::chrono_literals;

SimulatorXvfb::SimulatorXvfb(int width, int height, const std::string& display) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"};
    if (!display.empty()) args.insert(args.begin() + 1, display);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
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
    while (!mapped_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

SimulatorXClient::~SimulatorXClient() {
    stop_ = true;
    thread_.join();
}

std::vector<std::pair<int, int>> SimulatorXClient::presses() {
    std::lock_guard lock(mutex_);
    return presses_;
}

std::vector<std::pair<int, int>> SimulatorXClient::releases() {
    std::lock_guard lock(mutex_);
    return releases_;
}

void SimulatorXClient::run(const std::string& name, int width, int height, std::chrono::milliseconds interval) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return;
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                              static_cast<unsigned>(height), 0, 0, 0);
    XClassHint hint{const_cast<char*>("simulator"), const_cast<char*>("Simulator")};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "iPhone 17 Pro");
    XSelectInput(display, window, ButtonPressMask | ButtonReleaseMask | ExposureMask);
    XMapWindow(display, window);
    XSync(display, False);
    mapped_ = true;
    const GC gc = XCreateGC(display, window, 0, nullptr);
    unsigned long colour = 0x102030;
    while (!stop_) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ButtonPress || event.type == ButtonRelease) {
                std::lock_guard lock(mutex_);
                (event.type == ButtonPress ? presses_ : releases_).emplace_back(event.xbutton.x, event.xbutton.y);
            }
        }
        colour = (colour + 0x203040) & 0xFFFFFF;
        XSetForeground(display, gc, colour);
        XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(display);
        std::this_thread::sleep_for(interval);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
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

// SimulatorXvfb and SimulatorXClient: Xlib kept to this file.
#include "tests/Tamzil_Host/Simulator/SimulatorXFixture.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    // A display just resumed from a stop may refuse a first connection while it catches up with
    // the ones that waited: open it again until the constructor's deadline.
    const auto until = std::chrono::steady_clock::now() + 30s;
    Display* display = XOpenDisplay(name.c_str());
    while (!display && !stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        display = XOpenDisplay(name.c_str());
    }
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

// XPointerBackend: window list by XQueryTree (front first), events by XTestFakeMotionEvent and XTestFakeButtonEvent.
#include "Platform/Simulator/XPointerBackend.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <memory>

namespace tamzil::platform {

namespace {

Display* xPointerDisplay(void* display) { return static_cast<Display*>(display); }

std::string xWindowClass(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return {};
    std::string name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

std::string xWindowTitle(Display* display, Window window) {
    char* title = nullptr;
    if (!XFetchName(display, window, &title) || !title) return {};
    std::string text = title;
    XFree(title);
    return text;
}

}  // namespace

XPointerBackend::XPointerBackend(std::optional<std::string> displayName, std::chrono::milliseconds callLimit)
    : XPointerBackend(DisplayName([name = std::move(displayName)] { return name; }), callLimit) {}

XPointerBackend::XPointerBackend(DisplayName displayName, std::chrono::milliseconds callLimit)
    : displayName_(std::move(displayName)), callLimit_(callLimit) {}

SimulatorHidBackendFactory XPointerBackend::noHid() {
    return [](const std::string&) { return std::unique_ptr<SimulatorHidBackend>(); };
}

// A display that went away or hung is not asked again within a second, so one touch
// waits for it at most once.
XConnection* XPointerBackend::connection() {
    const auto now = std::chrono::steady_clock::now();
    if (connection_ && connection_->broken()) {
        brokenAt_ = connection_->brokenAt();
        connection_.reset();
    }
    if (!connection_ && now - brokenAt_ >= std::chrono::seconds(1))
        if (const auto name = displayName_()) {
            connection_ = XConnection::open(*name, callLimit_);
            if (!connection_) brokenAt_ = now;
        }
    return connection_.get();
}

bool XPointerBackend::isTrusted() {
    // Without a display, or without an answer from it, the touch goes on to find no window.
    XConnection* connection = this->connection();
    if (!connection) return true;
    const auto calls = connection->bounded(callLimit_);
    Display* x = xPointerDisplay(connection->display());
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(x, &eventBase, &errorBase, &major, &minor) || connection->broken();
}

void XPointerBackend::activateSimulator() {
    XConnection* connection = this->connection();
    if (!connection) return;
    const auto calls = connection->bounded(callLimit_);
    Display* x = xPointerDisplay(connection->display());
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return;
    for (unsigned i = count; i-- > 0;)
        if (xWindowClass(x, children[i]) == "Simulator") {
            XRaiseWindow(x, children[i]);
            break;
        }
    if (children) XFree(children);
    XSync(x, False);
    // A window that closed meanwhile is no failure.
    connection->takeErrors();
}

std::vector<SimulatorWindow> XPointerBackend::windows() {
    std::vector<SimulatorWindow> found;
    XConnection* connection = this->connection();
    if (!connection) return found;
    const auto calls = connection->bounded(callLimit_);
    Display* x = xPointerDisplay(connection->display());
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
    afterListing();
    // A window may close after the listing: its reads fail (counted, not fatal) and it is left out.
    for (unsigned i = count; i-- > 0 && !connection->broken();) {
        connection->takeErrors();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        int left = 0, top = 0;
        Window child = 0;
        if (!XTranslateCoordinates(x, children[i], root, 0, 0, &left, &top, &child)) continue;
        SimulatorWindow window{xWindowClass(x, children[i]), xWindowTitle(x, children[i]),
                               {static_cast<double>(left), static_cast<double>(top),
                                static_cast<double>(attributes.width), static_cast<double>(attributes.height)}};
        if (connection->takeErrors() == 0) found.push_back(std::move(window));
    }
    if (children) XFree(children);
    connection->takeErrors();
    if (connection->broken()) found.clear();
    return found;
}

bool XPointerBackend::post(Event event, SimulatorPoint point) {
    XConnection* connection = this->connection();
    if (!connection || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    const auto calls = connection->bounded(callLimit_);
    Display* x = xPointerDisplay(connection->display());
    XTestFakeMotionEvent(x, -1, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)), 0);
    if (event == Event::leftDown) XTestFakeButtonEvent(x, 1, True, 0);
    if (event == Event::leftUp) XTestFakeButtonEvent(x, 1, False, 0);
    XSync(x, False);
    return !connection->broken();
}

}  // namespace tamzil::platform

#include "Platform/Simulator/XMacroEnd.hpp"

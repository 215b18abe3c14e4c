// XPointerBackend: window list by XQueryTree (front first), events by XTestFakeMotionEvent and XTestFakeButtonEvent.
#include "Platform/Simulator/XPointerBackend.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>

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

XPointerBackend::XPointerBackend(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

XPointerBackend::~XPointerBackend() {
    if (display_) XCloseDisplay(xPointerDisplay(display_));
}

SimulatorHidBackendFactory XPointerBackend::noHid() {
    return [](const std::string&) { return std::unique_ptr<SimulatorHidBackend>(); };
}

void* XPointerBackend::display() {
    if (!opened_ && displayName_) display_ = XOpenDisplay(displayName_->c_str());
    opened_ = true;
    return display_;
}

bool XPointerBackend::isTrusted() {
    Display* x = xPointerDisplay(display());
    if (!x) return true;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(x, &eventBase, &errorBase, &major, &minor);
}

void XPointerBackend::activateSimulator() {
    Display* x = xPointerDisplay(display());
    if (!x) return;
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
    XFlush(x);
}

std::vector<SimulatorWindow> XPointerBackend::windows() {
    std::vector<SimulatorWindow> found;
    Display* x = xPointerDisplay(display());
    if (!x) return found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
    for (unsigned i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        int left = 0, top = 0;
        Window child = 0;
        XTranslateCoordinates(x, children[i], root, 0, 0, &left, &top, &child);
        found.push_back({xWindowClass(x, children[i]), xWindowTitle(x, children[i]),
                         {static_cast<double>(left), static_cast<double>(top), static_cast<double>(attributes.width),
                          static_cast<double>(attributes.height)}});
    }
    if (children) XFree(children);
    return found;
}

bool XPointerBackend::post(Event event, SimulatorPoint point) {
    Display* x = xPointerDisplay(display());
    if (!x) return false;
    XTestFakeMotionEvent(x, -1, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)), 0);
    if (event == Event::leftDown) XTestFakeButtonEvent(x, 1, True, 0);
    if (event == Event::leftUp) XTestFakeButtonEvent(x, 1, False, 0);
    XFlush(x);
    return true;
}

}  // namespace tamzil::platform

#include "Platform/Simulator/XMacroEnd.hpp"

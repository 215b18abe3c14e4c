// XFramebufferSource: XShmGetImage of the root window into one shared segment, then one copy per frame.
#include "Platform/Simulator/XFramebufferSource.hpp"

#include "Platform/Simulator/XSimulatorDisplay.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace tamzil::platform {

struct XFramebufferSource::Shared {
    std::atomic<std::uint32_t> seed{0};
};

namespace {

Display* xCaptureDisplay(void* display) { return static_cast<Display*>(display); }

// Reads damage events until the wake pipe closes; each one bumps the seed and calls onChange.
void xWatchDamage(Display* events, Damage damage, int damageEventBase, int wakeRead,
                  std::shared_ptr<std::atomic<std::uint32_t>> seed, std::function<void()> onChange) {
    pollfd watched[2] = {{ConnectionNumber(events), POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
        while (XPending(events) > 0) {
            XEvent event;
            XNextEvent(events, &event);
            if (event.type != damageEventBase + XDamageNotify) continue;
            XDamageSubtract(events, damage, None, None);
            seed->fetch_add(1);
            if (onChange) onChange();
        }
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (watched[1].revents != 0) break;
    }
    XDamageDestroy(events, damage);
    XCloseDisplay(events);
    ::close(wakeRead);
}

}  // namespace

XFramebufferSource::XFramebufferSource(std::string displayName)
    : displayName_(std::move(displayName)), shared_(std::make_shared<Shared>()) {}

XFramebufferSource::~XFramebufferSource() { close(); }

SimulatorFramebufferSourceFactory XFramebufferSource::factory() {
    return [] { return std::make_unique<XFramebufferSource>(XSimulatorDisplay::name().value_or("")); };
}

void XFramebufferSource::open(const std::string& udid) {
    close();
    if (!displayName_.empty()) capture_ = XOpenDisplay(displayName_.c_str());
    if (!capture_) throw SimulatorCaptureError(1, "device " + udid + " not found");
    if (!XShmQueryExtension(xCaptureDisplay(capture_))) throw SimulatorCaptureError(3, "failed to get device IO");
    int eventBase = 0, errorBase = 0;
    if (!XDamageQueryExtension(xCaptureDisplay(capture_), &eventBase, &errorBase))
        throw SimulatorCaptureError(8, "descriptor doesn't support registerScreenCallbacks");
}

void XFramebufferSource::wire(std::function<void()> onChange) {
    if (!capture_) throw SimulatorCaptureError(3, "no IO client");
    stopWatching();
    Display* events = XOpenDisplay(displayName_.c_str());
    if (!events) throw SimulatorCaptureError(4, "failed to get IO ports");
    int damageEventBase = 0, damageErrorBase = 0;
    XDamageQueryExtension(events, &damageEventBase, &damageErrorBase);
    const Damage damage = XDamageCreate(events, DefaultRootWindow(events), XDamageReportNonEmpty);
    XFlush(events);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        XDamageDestroy(events, damage);
        XCloseDisplay(events);
        throw SimulatorCaptureError(8, "descriptor doesn't support registerScreenCallbacks");
    }
    wakeWrite_ = wake[1];
    // The seed lives in the shared block; the thread holds it through an aliasing pointer.
    std::shared_ptr<std::atomic<std::uint32_t>> seed(shared_, &shared_->seed);
    watcher_ = std::thread(xWatchDamage, events, damage, damageEventBase, wake[0], seed, std::move(onChange));
}

void XFramebufferSource::stopWatching() {
    if (wakeWrite_ >= 0) {
        ::close(wakeWrite_);
        wakeWrite_ = -1;
    }
    if (watcher_.joinable()) watcher_.join();
}

void XFramebufferSource::releaseImage() {
    auto* segment = static_cast<XShmSegmentInfo*>(segment_);
    if (segment && capture_) XShmDetach(xCaptureDisplay(capture_), segment);
    if (image_) XDestroyImage(static_cast<XImage*>(image_));
    if (segment) {
        ::shmdt(segment->shmaddr);
        delete segment;
    }
    image_ = nullptr;
    segment_ = nullptr;
}

void XFramebufferSource::close() {
    stopWatching();
    releaseImage();
    if (capture_) XCloseDisplay(xCaptureDisplay(capture_));
    capture_ = nullptr;
}

std::optional<SimulatorSurface> XFramebufferSource::bestSurface() {
    if (!capture_) return std::nullopt;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(xCaptureDisplay(capture_), DefaultRootWindow(xCaptureDisplay(capture_)), &attributes))
        return std::nullopt;
    if (attributes.width < 1 || attributes.height < 1) return std::nullopt;
    return SimulatorSurface{0, shared_->seed.load(), attributes.width, attributes.height};
}

std::shared_ptr<const SimulatorPixelBuffer> XFramebufferSource::pixels(std::size_t) {
    const auto surface = bestSurface();
    if (!surface) return nullptr;
    Display* display = xCaptureDisplay(capture_);
    auto* image = static_cast<XImage*>(image_);
    if (image && (image->width != surface->width || image->height != surface->height)) {
        releaseImage();
        image = nullptr;
    }
    if (!image) {
        auto segment = std::make_unique<XShmSegmentInfo>();
        const int screen = DefaultScreen(display);
        image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                ZPixmap, nullptr, segment.get(), static_cast<unsigned>(surface->width),
                                static_cast<unsigned>(surface->height));
        if (!image || image->bits_per_pixel != 32) {
            if (image) XDestroyImage(image);
            return nullptr;
        }
        segment->shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        segment->shmaddr = image->data = static_cast<char*>(::shmat(segment->shmid, nullptr, 0));
        segment->readOnly = False;
        XShmAttach(display, segment.get());
        XSync(display, False);
        // Marked for removal at once: the segment goes when both sides have detached.
        ::shmctl(segment->shmid, IPC_RMID, nullptr);
        image_ = image;
        segment_ = segment.release();
    }
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) return nullptr;
    auto frame = std::make_shared<SimulatorPixelBuffer>();
    frame->width = image->width;
    frame->height = image->height;
    frame->stride = image->width * 4;
    frame->bgra.resize(static_cast<std::size_t>(frame->stride) * static_cast<std::size_t>(frame->height));
    for (int y = 0; y < image->height; ++y)
        std::memcpy(frame->bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame->stride),
                    image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line),
                    static_cast<std::size_t>(frame->stride));
    return frame;
}

}  // namespace tamzil::platform

#include "Platform/Simulator/XMacroEnd.hpp"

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
    // The damage connection broke: the display went away or stopped answering.
    std::atomic<bool> lost{false};
};

namespace {

Display* xCaptureDisplay(const std::unique_ptr<XConnection>& connection) {
    return static_cast<Display*>(connection->display());
}

// Reads damage events until the wake pipe closes or the connection breaks; each one bumps
// the seed and calls onChange, and so does the break, so the capture learns of it at once.
void xWatchDamage(std::unique_ptr<XConnection> events, std::chrono::milliseconds limit, Damage damage,
                  int damageEventBase, int wakeRead, std::shared_ptr<XFramebufferSource::Shared> shared,
                  std::function<void()> onChange) {
    Display* display = xCaptureDisplay(events);
    pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
        // Each event is read under a bound of its own: a screen that keeps drawing is no hang.
        XEvent event;
        bool read = false;
        {
            const auto calls = events->bounded(limit);
            read = !events->broken() && XPending(display) > 0;
            if (read) XNextEvent(display, &event);
            if (read && event.type == damageEventBase + XDamageNotify) XDamageSubtract(display, damage, None, None);
        }
        if (read) {
            if (event.type == damageEventBase + XDamageNotify) {
                shared->seed.fetch_add(1);
                if (onChange) onChange();
            }
            // A screen that never stops drawing must not hold off the stop.
            pollfd wake{wakeRead, POLLIN, 0};
            if (::poll(&wake, 1, 0) > 0) break;
            continue;
        }
        if (events->broken()) {
            shared->lost = true;
            if (onChange) onChange();
            break;
        }
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (watched[1].revents != 0) break;
    }
    if (!events->broken()) {
        const auto calls = events->bounded(limit);
        XDamageDestroy(display, damage);
    }
    events.reset();
    ::close(wakeRead);
}

}  // namespace

XFramebufferSource::XFramebufferSource(std::string displayName, std::chrono::milliseconds callLimit)
    : displayName_(std::move(displayName)), callLimit_(callLimit), shared_(std::make_shared<Shared>()) {}

XFramebufferSource::~XFramebufferSource() { close(); }

SimulatorFramebufferSourceFactory XFramebufferSource::factory() {
    return [] { return std::make_unique<XFramebufferSource>(XSimulatorDisplay::name().value_or("")); };
}

void XFramebufferSource::open(const std::string& udid) {
    close();
    shared_->lost = false;
    capture_ = XConnection::open(displayName_, callLimit_);
    if (!capture_) throw SimulatorCaptureError(1, "device " + udid + " not found");
    const auto calls = capture_->bounded(callLimit_);
    if (!XShmQueryExtension(xCaptureDisplay(capture_))) throw SimulatorCaptureError(3, "failed to get device IO");
    int eventBase = 0, errorBase = 0;
    if (!XDamageQueryExtension(xCaptureDisplay(capture_), &eventBase, &errorBase))
        throw SimulatorCaptureError(8, "descriptor doesn't support registerScreenCallbacks");
}

void XFramebufferSource::wire(std::function<void()> onChange) {
    if (!capture_) throw SimulatorCaptureError(3, "no IO client");
    stopWatching();
    auto events = XConnection::open(displayName_, callLimit_);
    if (!events) throw SimulatorCaptureError(4, "failed to get IO ports");
    Display* display = xCaptureDisplay(events);
    int damageEventBase = 0, damageErrorBase = 0;
    Damage damage = 0;
    {
        const auto calls = events->bounded(callLimit_);
        XDamageQueryExtension(display, &damageEventBase, &damageErrorBase);
        damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
        XSync(display, False);
    }
    int wake[2];
    if (events->broken() || events->takeErrors() != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
        throw SimulatorCaptureError(8, "descriptor doesn't support registerScreenCallbacks");
    wakeWrite_ = wake[1];
    watcher_ = std::thread(xWatchDamage, std::move(events), callLimit_, damage, damageEventBase, wake[0], shared_,
                           std::move(onChange));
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
    if (segment && capture_ && !capture_->broken()) {
        const auto calls = capture_->bounded(callLimit_);
        XShmDetach(xCaptureDisplay(capture_), segment);
    }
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
    capture_.reset();
}

void XFramebufferSource::throwIfLost() const {
    if (shared_->lost || (capture_ && capture_->broken()))
        throw SimulatorCaptureError(SimulatorCaptureError::connectionLost, "display connection lost");
}

std::optional<SimulatorSurface> XFramebufferSource::bestSurface() {
    throwIfLost();
    if (!capture_) return std::nullopt;
    XWindowAttributes attributes;
    int read = 0;
    {
        const auto calls = capture_->bounded(callLimit_);
        read = XGetWindowAttributes(xCaptureDisplay(capture_), DefaultRootWindow(xCaptureDisplay(capture_)), &attributes);
    }
    throwIfLost();
    if (!read || attributes.width < 1 || attributes.height < 1) return std::nullopt;
    return SimulatorSurface{0, shared_->seed.load(), attributes.width, attributes.height};
}

// A shared segment of the display's size attached on both sides, or null when the system
// or the server refuses one.
void* XFramebufferSource::attachedImage(int width, int height) {
    Display* display = xCaptureDisplay(capture_);
    auto segment = std::make_unique<XShmSegmentInfo>();
    const int screen = DefaultScreen(display);
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                    static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                    segment.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image || image->bits_per_pixel != 32) {
        if (image) XDestroyImage(image);
        return nullptr;
    }
    segment->shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (segment->shmid < 0) {
        XDestroyImage(image);
        return nullptr;
    }
    void* address = ::shmat(segment->shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(segment->shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return nullptr;
    }
    segment->shmaddr = image->data = static_cast<char*>(address);
    segment->readOnly = False;
    capture_->takeErrors();
    XShmAttach(display, segment.get());
    XSync(display, False);
    // Marked for removal at once: the segment goes when both sides have detached.
    ::shmctl(segment->shmid, IPC_RMID, nullptr);
    if (capture_->takeErrors() != 0 || capture_->broken()) {
        XDestroyImage(image);
        ::shmdt(address);
        return nullptr;
    }
    segment_ = segment.release();
    return image;
}

std::shared_ptr<const SimulatorPixelBuffer> XFramebufferSource::pixels(std::size_t) {
    const auto surface = bestSurface();
    if (!surface) return nullptr;
    auto* image = static_cast<XImage*>(image_);
    if (image && (image->width != surface->width || image->height != surface->height)) {
        releaseImage();
        image = nullptr;
    }
    Display* display = xCaptureDisplay(capture_);
    int read = 0;
    {
        const auto calls = capture_->bounded(callLimit_);
        if (!image) image = static_cast<XImage*>(image_ = attachedImage(surface->width, surface->height));
        if (image) read = XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    }
    throwIfLost();
    if (!image || !read) return nullptr;
    auto frame = frames_.take(image->width, image->height);
    for (int y = 0; y < image->height; ++y)
        std::memcpy(frame->bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame->stride),
                    image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line),
                    static_cast<std::size_t>(frame->stride));
    return frame;
}

}  // namespace tamzil::platform

#include "Platform/Simulator/XMacroEnd.hpp"

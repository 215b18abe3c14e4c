// Test stand-ins of the simulator's platform parts: a framebuffer whose seed and size a test sets,
// and HID and pointer backends that record what they are sent.
#pragma once

#include "Platform/Simulator/SimulatorFramebufferSource.hpp"
#include "Platform/Simulator/SimulatorInputBackends.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamzil::testing {

// What every source made by one factory shows; shared with the test.
struct SimulatorTestScreen {
    std::mutex mutex;
    std::string bootedUdid = "11111111-AAAA-BBBB-CCCC-000000000001";
    bool booted = true;
    std::uint32_t seed = 1;
    int width = 1179;
    int height = 2556;
    int wires = 0;
    std::function<void()> onChange;

    // A new image: the seed moves and the registered callback fires.
    void change() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            ++seed;
            callback = onChange;
        }
        if (callback) callback();
    }
};

class SimulatorTestSource : public platform::SimulatorFramebufferSource {
public:
    explicit SimulatorTestSource(std::shared_ptr<SimulatorTestScreen> screen) : screen_(std::move(screen)) {}
    void open(const std::string& udid) override {
        std::lock_guard lock(screen_->mutex);
        if (udid != screen_->bootedUdid) throw platform::SimulatorCaptureError(1, "device " + udid + " not found");
        if (!screen_->booted) throw platform::SimulatorCaptureError(2, "device not booted");
    }
    void wire(std::function<void()> onChange) override {
        std::lock_guard lock(screen_->mutex);
        ++screen_->wires;
        screen_->onChange = std::move(onChange);
    }
    void close() override {
        std::lock_guard lock(screen_->mutex);
        screen_->onChange = nullptr;
    }
    std::optional<platform::SimulatorSurface> bestSurface() override {
        std::lock_guard lock(screen_->mutex);
        return platform::SimulatorSurface{0, screen_->seed, screen_->width, screen_->height};
    }
    std::shared_ptr<const platform::SimulatorPixelBuffer> pixels(std::size_t) override {
        std::lock_guard lock(screen_->mutex);
        auto frame = std::make_shared<platform::SimulatorPixelBuffer>();
        frame->width = screen_->width;
        frame->height = screen_->height;
        frame->stride = frame->width * 4;
        frame->bgra.assign(static_cast<std::size_t>(frame->stride) * static_cast<std::size_t>(frame->height),
                           static_cast<std::uint8_t>(screen_->seed * 40));
        return frame;
    }

private:
    std::shared_ptr<SimulatorTestScreen> screen_;
};

inline platform::SimulatorFramebufferSourceFactory simulatorTestSources(std::shared_ptr<SimulatorTestScreen> screen) {
    return [screen] { return std::make_unique<SimulatorTestSource>(screen); };
}

// One line per message: "mouse x,y type edge" or "button source direction", with the time it came.
struct SimulatorInputRecord {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> times;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        times.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

inline std::string simulatorPointText(double x, double y) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f,%.1f", x, y);
    return text;
}

class SimulatorRecordingHid : public platform::SimulatorHidBackend {
public:
    explicit SimulatorRecordingHid(std::shared_ptr<SimulatorInputRecord> record) : record_(std::move(record)) {}
    void sendMouse(platform::SimulatorPoint point, int eventType, unsigned edge) override {
        record_->add("mouse " + simulatorPointText(point.x, point.y) + " " + std::to_string(eventType) + " " +
                     std::to_string(edge));
    }
    void sendButton(int source, int direction) override {
        record_->add("button " + std::to_string(source) + " " + std::to_string(direction));
    }

private:
    std::shared_ptr<SimulatorInputRecord> record_;
};

class SimulatorRecordingPointer : public platform::SimulatorPointerBackend {
public:
    explicit SimulatorRecordingPointer(std::shared_ptr<SimulatorInputRecord> record) : record_(std::move(record)) {}
    bool isTrusted() override { return trusted; }
    void activateSimulator() override { record_->add("activate"); }
    std::vector<platform::SimulatorWindow> windows() override { return shownWindows; }
    bool post(Event event, platform::SimulatorPoint point) override {
        record_->add("pointer " + std::to_string(static_cast<int>(event)) + " " + simulatorPointText(point.x, point.y));
        return true;
    }

    bool trusted = true;
    std::vector<platform::SimulatorWindow> shownWindows;

private:
    std::shared_ptr<SimulatorInputRecord> record_;
};

}  // namespace tamzil::testing

// The stand-in device of the simulator tests: an Xvfb display and a small X client on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace tamzil::testing {

// Xvfb of the given screen size on the lowest display number free when it starts (a display
// started again gets a number of its own), ended with the object or with the test process.
class SimulatorXvfb {
public:
    SimulatorXvfb(int width, int height);
    ~SimulatorXvfb();
    // Ends the server now: its clients' connections break.
    void stop();
    // Stops and continues the server's process: its clients wait for answers meanwhile.
    void pause();
    void resume();
    SimulatorXvfb(const SimulatorXvfb&) = delete;
    SimulatorXvfb& operator=(const SimulatorXvfb&) = delete;
    // ":N", or empty when Xvfb did not start.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

// A window of class "Simulator" over the whole screen whose colour changes every interval,
// recording where its button presses and releases land. The constructor waits at most 30 s for
// the window to map; the destructor ends the client at once, also when the display never answers.
class SimulatorXClient {
public:
    SimulatorXClient(const std::string& display, int width, int height,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(40));
    ~SimulatorXClient();
    SimulatorXClient(const SimulatorXClient&) = delete;
    SimulatorXClient& operator=(const SimulatorXClient&) = delete;
    std::vector<std::pair<int, int>> presses();
    std::vector<std::pair<int, int>> releases();
    bool mapped() const { return mapped_; }

private:
    void run(const std::string& name, int width, int height, std::chrono::milliseconds interval);
    void closeConnection(xcb_connection_t* connection);
    // Shuts the socket down: every wait on the display ends.
    void cut();

    std::atomic<bool> stop_{false};
    std::atomic<bool> mapped_{false};
    std::atomic<bool> ended_{false};
    std::mutex socketMutex_;
    int socket_ = -1;
    std::mutex mutex_;
    std::vector<std::pair<int, int>> presses_;
    std::vector<std::pair<int, int>> releases_;
    std::thread thread_;
};

// A mapped top-level window of a connection that does nothing else, destroyed when the test says.
class SimulatorXWindow {
public:
    SimulatorXWindow(const std::string& display, int width, int height);
    ~SimulatorXWindow();
    SimulatorXWindow(const SimulatorXWindow&) = delete;
    SimulatorXWindow& operator=(const SimulatorXWindow&) = delete;
    bool mapped() const { return window_ != 0; }
    // Gone for every client once this returns.
    void destroy();

private:
    void* display_ = nullptr;  // Display*
    unsigned long window_ = 0;
};

}  // namespace tamzil::testing

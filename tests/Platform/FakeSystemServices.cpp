#include "tests/Platform/FakeSystemServices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>

namespace tamzil::testing {
namespace {

constexpr const char* systemdService = "org.freedesktop.systemd1";
constexpr const char* systemdPath = "/org/freedesktop/systemd1";
constexpr const char* systemdManager = "org.freedesktop.systemd1.Manager";

int pollTimeoutMilliseconds(sd_bus* bus) {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowMicroseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    return until <= nowMicroseconds ? 0 : static_cast<int>((until - nowMicroseconds + 999) / 1000);
}

std::vector<std::string> takeStrv(char** strv) {
    std::vector<std::string> result;
    for (char** item = strv; item && *item; ++item) {
        result.emplace_back(*item);
        std::free(*item);
    }
    std::free(strv);
    return result;
}

}  // namespace

FakeSystemServices::FakeSystemServices(const std::string& busAddress) {
    static const sd_bus_vtable logindTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeSystemServices::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable systemdTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetUnitFileState", "s", "s", &FakeSystemServices::onGetUnitFileState, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", &FakeSystemServices::onEnableUnitFiles,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    int code = 0;
    bus_ = platform::openSdBus(busAddress, code);
    if (!bus_) throw std::runtime_error("fake services could not reach the test bus");
    if (sd_bus_add_object_vtable(bus_.get(), &logindObject_, platform::logindPath, platform::logindManager, logindTable,
                                 this) < 0 ||
        sd_bus_add_object_vtable(bus_.get(), &systemdObject_, systemdPath, systemdManager, systemdTable, this) < 0 ||
        sd_bus_request_name(bus_.get(), platform::logindService, 0) < 0 ||
        sd_bus_request_name(bus_.get(), systemdService, 0) < 0)
        throw std::runtime_error("fake services could not publish themselves");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
}

FakeSystemServices::~FakeSystemServices() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    for (const int fd : lockReadEnds_) ::close(fd);
    sd_bus_slot_unref(logindObject_);
    sd_bus_slot_unref(systemdObject_);
    // Given up before the fake returns, so a successor can take the names at once.
    sd_bus_release_name(bus_.get(), platform::logindService);
    sd_bus_release_name(bus_.get(), systemdService);
    ::close(wakeFd_);
}

void FakeSystemServices::failNextInhibit(BusErrorReply error) {
    std::lock_guard lock(mutex_);
    inhibitFailure_ = std::move(error);
}

std::vector<FakeSystemServices::InhibitRequest> FakeSystemServices::inhibitRequests() const {
    std::lock_guard lock(mutex_);
    return inhibitRequests_;
}

std::size_t FakeSystemServices::heldLocks() const {
    std::lock_guard lock(mutex_);
    return lockReadEnds_.size();
}

bool FakeSystemServices::waitForHeldLocks(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return lockReadEnds_.size() == count; });
}

void FakeSystemServices::emitPrepareForSleep(bool start) {
    runOnBusThread([this, start] {
        if (sd_bus_emit_signal(bus_.get(), platform::logindPath, platform::logindManager, "PrepareForSleep", "b",
                               static_cast<int>(start)) < 0 ||
            sd_bus_flush(bus_.get()) < 0)
            throw std::runtime_error("PrepareForSleep could not be sent");
    });
}

void FakeSystemServices::setUnitFileState(const std::string& unit, const std::string& state) {
    std::lock_guard lock(mutex_);
    unitStates_[unit] = state;
}

void FakeSystemServices::refuseEnable(BusErrorReply error) {
    std::lock_guard lock(mutex_);
    enableFailure_ = std::move(error);
}

std::vector<FakeSystemServices::EnableRequest> FakeSystemServices::enableRequests() const {
    std::lock_guard lock(mutex_);
    return enableRequests_;
}

// Like logind, hands out the write end of a pipe and keeps the read end: the
// lock ends when the read end hangs up, that is when every copy is closed.
int FakeSystemServices::onInhibit(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto& fake = *static_cast<FakeSystemServices*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int code = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    if (code < 0) return code;
    std::optional<BusErrorReply> failure;
    {
        std::lock_guard lock(fake.mutex_);
        fake.inhibitRequests_.push_back({what, who, why, mode});
        failure.swap(fake.inhibitFailure_);
    }
    if (failure) return sd_bus_error_set(error, failure->name.c_str(), failure->message.c_str());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -errno;
    code = sd_bus_reply_method_return(message, "h", pipeFds[1]);
    ::close(pipeFds[1]);
    if (code < 0) {
        ::close(pipeFds[0]);
        return code;
    }
    std::lock_guard lock(fake.mutex_);
    fake.lockReadEnds_.push_back(pipeFds[0]);
    fake.changed_.notify_all();
    return code;
}

int FakeSystemServices::onGetUnitFileState(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto& fake = *static_cast<FakeSystemServices*>(self);
    const char* unit = nullptr;
    const int code = sd_bus_message_read(message, "s", &unit);
    if (code < 0) return code;
    std::string state;
    {
        std::lock_guard lock(fake.mutex_);
        const auto found = fake.unitStates_.find(unit);
        if (found == fake.unitStates_.end())
            return sd_bus_error_setf(error, "org.freedesktop.DBus.Error.FileNotFound", "Unit file %s does not exist.", unit);
        state = found->second;
    }
    return sd_bus_reply_method_return(message, "s", state.c_str());
}

int FakeSystemServices::onEnableUnitFiles(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto& fake = *static_cast<FakeSystemServices*>(self);
    char** units = nullptr;
    int code = sd_bus_message_read_strv(message, &units);
    if (code < 0) return code;
    EnableRequest request{takeStrv(units)};
    int runtime = 0, force = 0;
    if ((code = sd_bus_message_read(message, "bb", &runtime, &force)) < 0) return code;
    request.runtime = runtime != 0;
    request.force = force != 0;
    std::optional<BusErrorReply> failure;
    {
        std::lock_guard lock(fake.mutex_);
        fake.enableRequests_.push_back(request);
        failure = fake.enableFailure_;
    }
    if (failure) return sd_bus_error_set(error, failure->name.c_str(), failure->message.c_str());
    const std::string link = "/etc/systemd/system/multi-user.target.wants/" + request.units.at(0);
    const std::string target = "/usr/lib/systemd/system/" + request.units.at(0);
    return sd_bus_reply_method_return(message, "ba(sss)", 1, 1, "symlink", link.c_str(), target.c_str());
}

void FakeSystemServices::serve() {
    while (true) {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        const int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0) return;
        if (processed == 0) pollOnce();
    }
}

void FakeSystemServices::pollOnce() {
    std::vector<pollfd> watched = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                                   {wakeFd_, POLLIN, 0}};
    {
        std::lock_guard lock(mutex_);
        for (const int fd : lockReadEnds_) watched.push_back({fd, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), pollTimeoutMilliseconds(bus_.get())) <= 0) return;
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &wakes, sizeof wakes);  // non-blocking
    std::vector<int> hungUp;
    for (std::size_t i = 2; i < watched.size(); ++i)
        if (watched[i].revents & (POLLHUP | POLLERR)) hungUp.push_back(watched[i].fd);
    if (!hungUp.empty()) noticeClosedLocks(hungUp);
}

void FakeSystemServices::noticeClosedLocks(const std::vector<int>& hungUp) {
    std::lock_guard lock(mutex_);
    for (const int fd : hungUp) {
        ::close(fd);
        std::erase(lockReadEnds_, fd);
    }
    changed_.notify_all();
}

void FakeSystemServices::runOnBusThread(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back([done, task = std::move(task)] {
            try {
                task();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    if (finished.wait_for(deadline) != std::future_status::ready)
        throw std::runtime_error("the fake services' thread did not run the task");
    finished.get();
}

}  // namespace tamzil::testing

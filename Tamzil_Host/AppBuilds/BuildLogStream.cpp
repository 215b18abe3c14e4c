// The build log stream: tail kept under a lock, events drained to the bus in order on a strand.
#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

// While the bus cannot take the log, chunks waiting beyond this many bytes give way, oldest first.
constexpr std::size_t heldLogBytes = 1024 * 1024;
constexpr auto heldLogCheck = std::chrono::milliseconds(200);

// Drops the oldest log chunks past the bound; never a status, never the newest chunk (it may be the last).
template <class Queue>
void dropOldLogChunks(Queue& queue) {
    std::size_t logBytes = 0;
    auto newestLog = queue.end();
    for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
        if (entry->headerValue != "log") continue;
        logBytes += entry->payload.size();
        newestLog = entry;
    }
    for (auto entry = queue.begin(); logBytes > heldLogBytes && entry != newestLog;) {
        if (entry->headerValue != "log") {
            ++entry;
            continue;
        }
        logBytes -= entry->payload.size();
        entry = queue.erase(entry);
    }
}

}  // namespace

std::shared_ptr<BuildLogStream> BuildLogStream::make(BuildEventTarget target, std::string buildId,
                                                     std::optional<std::string> streamSubject, std::string headerName,
                                                     Encoder encoder) {
    return std::shared_ptr<BuildLogStream>(new BuildLogStream(std::move(target), std::move(buildId),
                                                              std::move(streamSubject), std::move(headerName),
                                                              std::move(encoder)));
}

BuildLogStream::BuildLogStream(BuildEventTarget target, std::string buildId, std::optional<std::string> streamSubject,
                               std::string headerName, Encoder encoder)
    : target_(std::move(target)),
      strand_(asio::make_strand(target_.executor)),
      buildId_(std::move(buildId)),
      subject_(std::move(streamSubject)),
      headerName_(std::move(headerName)),
      encoder_(std::move(encoder)) {
    if (subject_ && subject_->empty()) subject_.reset();
}

void BuildLogStream::append(std::string_view chunk, int phase) {
    std::unique_lock lock(mutex_);
    tail_.append(chunk);
    if (tail_.size() > tailLimit) tail_.erase(0, tail_.size() - tailLimit);
    if (!subject_) return;
    const std::int64_t seq = ++sequence_;
    std::string payload = encoder_(buildId_, seq, platform::UnicodeText::replacingIllFormedSequences(chunk), phase);
    if (payload.empty()) return;
    queue_.push_back({std::move(payload), "log"});
    if (draining_) return;
    draining_ = true;
    lock.unlock();
    startDrain();
}

void BuildLogStream::publishStatus(std::string payload) {
    {
        std::lock_guard lock(mutex_);
        if (!subject_) return;
        queue_.push_back({std::move(payload), "status"});
        if (draining_) return;
        draining_ = true;
    }
    startDrain();
}

bool BuildLogStream::stopStreamingTo(const std::string& userId, const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    if (!subject_ || target_.userId != userId || !bus::BusSubjects::addressesDevice(*subject_, userId, deviceId))
        return false;
    subject_.reset();
    queue_.clear();
    return true;
}

// Started outside the lock: the drain may begin at once on this thread.
void BuildLogStream::startDrain() { asio::co_spawn(strand_, drain(shared_from_this()), asio::detached); }

std::string BuildLogStream::tailText() const {
    std::lock_guard lock(mutex_);
    return platform::UnicodeText::replacingIllFormedSequences(tail_);
}

std::int64_t BuildLogStream::sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

std::optional<BuildLogStream::Outgoing> BuildLogStream::takeNext() {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || !subject_) {
        queue_.clear();
        draining_ = false;
        return std::nullopt;
    }
    Outgoing next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

std::optional<std::string> BuildLogStream::currentSubject() const {
    std::lock_guard lock(mutex_);
    return subject_;
}

asio::awaitable<void> BuildLogStream::drain(std::shared_ptr<BuildLogStream> self) {
    for (;;) {
        std::optional<Outgoing> taken = self->takeNext();
        if (!taken) co_return;
        Outgoing next = std::move(*taken);
        if (!self->target_.publishing) continue;
        // Waits while the bus holds more than it should, keeping what queues meanwhile bounded.
        const auto resumed = std::make_shared<std::atomic<bool>>(false);
        const auto wake = std::make_shared<asio::steady_timer>(self->strand_);
        const auto resume = [resumed, wake, strand = self->strand_] {
            resumed->store(true);
            asio::post(strand, [wake] { wake->cancel(); });
        };
        if (self->target_.publishing->deferWhileStreamBacklogged(resume)) {
            while (!resumed->load()) {
                wake->expires_after(heldLogCheck);
                boost::system::error_code ignored;
                co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                std::lock_guard lock(self->mutex_);
                dropOldLogChunks(self->queue_);
            }
        }
        // Asked again after the wait: a stop meanwhile leaves this event unsent.
        std::optional<std::string> subject = self->currentSubject();
        if (!subject) continue;
        BusHeaders headers;
        headers.emplace(self->headerName_, next.headerValue);
        co_await self->target_.publishing->publishStream(self->target_.userId, std::move(*subject), std::move(next.payload),
                                                          std::move(headers));
    }
}

}  // namespace tamzil::host

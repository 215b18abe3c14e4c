// The build log stream: tail kept under a lock, events drained to the bus in order on a strand.
#include "Tamzil_Host/AppBuilds/BuildLogStream.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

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
    if (!subject_) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(payload), "status"});
        if (draining_) return;
        draining_ = true;
    }
    startDrain();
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

asio::awaitable<void> BuildLogStream::drain(std::shared_ptr<BuildLogStream> self) {
    for (;;) {
        Outgoing next;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->draining_ = false;
                co_return;
            }
            next = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        if (!self->target_.publishing) continue;
        BusHeaders headers;
        headers.emplace(self->headerName_, next.headerValue);
        co_await self->target_.publishing->publishStream(self->target_.userId, *self->subject_, std::move(next.payload),
                                                          std::move(headers));
    }
}

}  // namespace tamzil::host

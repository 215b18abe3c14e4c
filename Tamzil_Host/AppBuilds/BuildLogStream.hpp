// One build's log: numbered chunks of tool output published on the caller's stream subject, and its last 64 KiB.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

// Where a build's events go: the bus session of the user who started it.
struct BuildEventTarget {
    boost::asio::any_io_executor executor;
    BusPublishing* publishing = nullptr;
    std::string userId;
};

// Serves the Xcode and the Android builds alike; they differ in the event message
// (the encoder) and the header name. Appends are numbered in the order they are
// made and handed to the bus one after the other by one drain, so chunks reach the
// phone in read order; the status event takes the same road after them.
class BuildLogStream : public std::enable_shared_from_this<BuildLogStream> {
public:
    static constexpr std::size_t tailLimit = 65'536;
    // (build id, sequence number, chunk as text, phase) -> encoded log event.
    using Encoder = std::function<std::string(const std::string&, std::int64_t, std::string, int)>;

    static std::shared_ptr<BuildLogStream> make(BuildEventTarget target, std::string buildId,
                                                std::optional<std::string> streamSubject, std::string headerName,
                                                Encoder encoder);

    // Keeps the chunk in the tail and, with a subject, publishes it as the next event.
    void append(std::string_view chunk, int phase);
    // The whole tail decoded as UTF-8, ill-formed sequences replaced.
    std::string tailText() const;
    std::int64_t sequence() const;
    // The build's status event (header value "status"), after every log event appended so far.
    void publishStatus(std::string payload);
    // When the stream's subject is one of the device's own under the user, stops streaming:
    // what is queued is dropped, later chunks go to the tail only and no status is sent.
    bool stopStreamingTo(const std::string& userId, const std::string& deviceId);

private:
    struct Outgoing {
        std::string payload;
        std::string headerValue;
    };

    BuildLogStream(BuildEventTarget target, std::string buildId, std::optional<std::string> streamSubject,
                   std::string headerName, Encoder encoder);
    void startDrain();
    static boost::asio::awaitable<void> drain(std::shared_ptr<BuildLogStream> self);
    // The next event to hand to the bus, with its subject; none once nothing is left to send.
    std::optional<Outgoing> takeNext();
    std::optional<std::string> currentSubject() const;

    BuildEventTarget target_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string buildId_;
    // Guarded by mutex_: a stop clears it while the build runs on.
    std::optional<std::string> subject_;
    std::string headerName_;
    Encoder encoder_;
    mutable std::mutex mutex_;
    std::string tail_;
    std::int64_t sequence_ = 0;
    std::deque<Outgoing> queue_;
    bool draining_ = false;
};

}  // namespace tamzil::host

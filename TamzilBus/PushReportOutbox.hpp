#pragma once

#include "TamzilBus/BusLogLevel.hpp"

#include "Platform/Files/DiskWriteLane.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tamzil::bus {

// Keeps reports that must reach the bus on disk until a sender confirms them or
// they are seven days old. An actor: the sender and the flush live on its strand; the
// stored entries and their file live on its disk lane, off the loop, one step at a time
// in the order the strand asked for them.
class PushReportOutbox : public std::enable_shared_from_this<PushReportOutbox> {
public:
    struct Entry {
        std::string id;
        std::string userId;
        std::string payload;
        std::chrono::system_clock::time_point createdAt;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Answers true once the report has gone out for that user; may throw.
    using Sender = std::function<boost::asio::awaitable<bool>(std::string userId, std::string id, std::string payload)>;
    using Log = std::function<void(BusLogLevel, const std::string& message, const std::map<std::string, std::string>&)>;

    struct Options {
        // Where the outbox file lives; recomputed on every use. Default: fileURL().
        std::function<std::filesystem::path()> fileLocation;
        std::function<std::chrono::system_clock::time_point()> now;
        Log log;
    };

    // Refusal of a report because a limit of the outbox is reached.
    class LimitReached : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static constexpr std::size_t maxEntries = 128;
    static constexpr std::size_t maxPayloadBytes = 8'388'608;
    static constexpr std::chrono::seconds expiry{604'800};
    static constexpr std::chrono::seconds retryInterval{30};

    static std::shared_ptr<PushReportOutbox> create(boost::asio::any_io_executor executor, Options options = {});
    // The process-wide instance, created on the first call with that call's executor.
    static std::shared_ptr<PushReportOutbox> shared(boost::asio::any_io_executor executor);
    // <application support>/ShippingReports/pending.json
    static std::filesystem::path fileURL();

    ~PushReportOutbox();

    // Replaces the sender; the first installation starts the 30 s retry loop.
    boost::asio::awaitable<void> setSender(Sender sender);
    // Stores a report (deduplicated by id and user) and starts a flush without waiting for it.
    boost::asio::awaitable<void> enqueue(std::string id, std::string userId, std::string payload);
    // Writes the stored entries to the file.
    boost::asio::awaitable<void> persist();
    // One delivery pass over the stored entries; never fails.
    boost::asio::awaitable<void> flush();
    boost::asio::awaitable<std::vector<Entry>> storedEntries();

private:
    PushReportOutbox(boost::asio::any_io_executor executor, Options options);

    using Self = std::shared_ptr<PushReportOutbox>;
    boost::asio::awaitable<void> setSenderOnStrand(Self keepAlive, Sender sender);
    boost::asio::awaitable<void> enqueueOnStrand(Self keepAlive, std::string id, std::string userId, std::string payload);
    boost::asio::awaitable<void> persistOnStrand(Self keepAlive);
    boost::asio::awaitable<std::vector<Entry>> entriesOnStrand(Self keepAlive);
    boost::asio::awaitable<void> flushNow(Self keepAlive);
    // Runs step() on the disk lane and resumes the caller on the strand with its result.
    template <class Step>
    boost::asio::awaitable<std::invoke_result_t<Step&>> onDisk(Step step);
    void startRetryLoop();

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Options options_;
    Sender sender_;
    bool flushing_ = false;
    struct Stored;
    std::shared_ptr<Stored> stored_;
    platform::DiskWriteLane lane_;
    // Shared with the retry loop, which holds the outbox only weakly: cancelling it
    // from the destructor ends the loop's wait.
    std::shared_ptr<boost::asio::steady_timer> retryTimer_;
};

}  // namespace tamzil::bus

#include "TamzilBus/PushReportOutbox.hpp"
#include "Platform/SystemFacts/LoopEndWatch.hpp"
#include "TamzilBus/LoopHandBack.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/ReferenceDate.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <system_error>

namespace tamzil::bus {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The file keeps times as seconds since 2001-01-01T00:00:00Z.
double toReferenceSeconds(std::chrono::system_clock::time_point time) { return platform::ReferenceDate::stored(time); }

std::chrono::system_clock::time_point fromReferenceSeconds(double seconds) {
    const auto time = platform::ReferenceDate::timePoint(seconds);
    if (!time) throw std::runtime_error("entry has no valid \"createdAt\"");
    return *time;
}

std::string encodeEntries(const std::vector<PushReportOutbox::Entry>& entries) {
    json array = json::array();
    for (const auto& entry : entries) {
        array.push_back({{"id", entry.id},
                         {"userId", entry.userId},
                         {"payload", platform::base64Encode(entry.payload)},
                         {"createdAt", toReferenceSeconds(entry.createdAt)}});
    }
    return array.dump();
}

const json& requiredMember(const json& object, const char* key, bool (json::*isKind)() const noexcept) {
    const auto found = object.find(key);
    if (found == object.end() || !((*found).*isKind)())
        throw std::runtime_error(std::string("entry has no valid \"") + key + "\"");
    return *found;
}

std::vector<PushReportOutbox::Entry> decodeEntries(const std::string& text) {
    const json array = json::parse(text);
    if (!array.is_array()) throw std::runtime_error("outbox file is not a JSON array");
    std::vector<PushReportOutbox::Entry> entries;
    for (const auto& object : array) {
        if (!object.is_object()) throw std::runtime_error("outbox entry is not an object");
        const auto payload = platform::base64Decode(requiredMember(object, "payload", &json::is_string).get<std::string>());
        if (!payload) throw std::runtime_error("entry payload is not valid Base64");
        entries.push_back({requiredMember(object, "id", &json::is_string).get<std::string>(),
                           requiredMember(object, "userId", &json::is_string).get<std::string>(), *payload,
                           fromReferenceSeconds(requiredMember(object, "createdAt", &json::is_number).get<double>())});
    }
    return entries;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    return contents.str();
}

std::string timeSuffix(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

// The disk lane's part of the outbox: the stored entries and their file. Held by every step
// posted to the lane, so a step still running when the outbox goes keeps what it uses.
struct PushReportOutbox::Stored {
    explicit Stored(Options given) : options(std::move(given)) {}

    std::filesystem::path location() const;
    std::chrono::system_clock::time_point now() const;
    void loadIfNeeded();
    void moveUnreadableFileAside(const std::filesystem::path& path, const std::string& reason);
    bool dropExpired();
    // True when the report was new (and so stored and written).
    bool enqueueNow(std::string id, std::string userId, std::string payload);
    std::vector<Entry> loadedUnexpiredEntries();
    void forgetDelivered(const std::string& id, const std::string& userId);
    void writeEntries();

    const Options options;
    std::vector<Entry> entries;
    bool loaded = false;
};

template <class Step>
asio::awaitable<std::invoke_result_t<Step&>> PushReportOutbox::onDisk(Step step) {
    using Result = std::invoke_result_t<Step&>;
    using Carried = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto initiation = [this](auto handler, Step owned) {
        using HandBack = LoopHandBack<decltype(handler), Carried>;
        auto handBack = std::make_shared<HandBack>(std::move(handler));
        platform::LoopEndWatch::of(handBack->loopExecutor()).add(handBack);
        // Shared: the lane keeps its work in a std::function, which copies.
        auto shared = std::make_shared<Step>(std::move(owned));
        lane_.post([handBack, shared] {
            std::exception_ptr failure;
            Carried result{};
            try {
                if constexpr (std::is_void_v<Result>) (*shared)();
                else result = (*shared)();
            } catch (...) {
                failure = std::current_exception();
            }
            handBack->complete(failure, std::move(result));
        });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Carried)>(
        std::move(initiation), asio::use_awaitable, std::move(step));
    if constexpr (!std::is_void_v<Result>) co_return result;
}

PushReportOutbox::PushReportOutbox(asio::any_io_executor executor, Options options)
    : executor_(executor), strand_(asio::make_strand(executor)), options_(options),
      stored_(std::make_shared<Stored>(std::move(options))) {}

PushReportOutbox::~PushReportOutbox() {
    if (retryTimer_) asio::post(strand_, [timer = retryTimer_] { timer->cancel(); });
}

std::shared_ptr<PushReportOutbox> PushReportOutbox::create(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<PushReportOutbox>(new PushReportOutbox(std::move(executor), std::move(options)));
}

std::shared_ptr<PushReportOutbox> PushReportOutbox::shared(asio::any_io_executor executor) {
    static std::mutex mutex;
    static std::shared_ptr<PushReportOutbox> instance;
    std::lock_guard lock(mutex);
    if (!instance) instance = create(std::move(executor));
    return instance;
}

std::filesystem::path PushReportOutbox::fileURL() {
    return platform::StandardFolders::applicationSupport() / "ShippingReports" / "pending.json";
}

std::filesystem::path PushReportOutbox::Stored::location() const {
    return options.fileLocation ? options.fileLocation() : fileURL();
}

std::chrono::system_clock::time_point PushReportOutbox::Stored::now() const {
    return options.now ? options.now() : std::chrono::system_clock::now();
}

// Public operations hop onto the strand by running a member coroutine there; each
// takes the outbox's own shared pointer so that it outlives the operation. Arguments
// travel as coroutine parameters: a coroutine lambda's captures die with the lambda.
asio::awaitable<void> PushReportOutbox::setSender(Sender sender) {
    co_await runOn(strand_, setSenderOnStrand(shared_from_this(), std::move(sender)));
}

asio::awaitable<void> PushReportOutbox::setSenderOnStrand(std::shared_ptr<PushReportOutbox>, Sender sender) {
    sender_ = std::move(sender);
    if (!retryTimer_) startRetryLoop();
    co_return;
}

asio::awaitable<void> PushReportOutbox::enqueue(std::string id, std::string userId, std::string payload) {
    co_await runOn(strand_, enqueueOnStrand(shared_from_this(), std::move(id), std::move(userId), std::move(payload)));
}

asio::awaitable<void> PushReportOutbox::enqueueOnStrand(std::shared_ptr<PushReportOutbox> keepAlive, std::string id,
                                                        std::string userId, std::string payload) {
    const bool added = co_await onDisk([stored = stored_, id = std::move(id), userId = std::move(userId),
                                        payload = std::move(payload)]() mutable {
        return stored->enqueueNow(std::move(id), std::move(userId), std::move(payload));
    });
    if (added) asio::co_spawn(strand_, flushNow(std::move(keepAlive)), asio::detached);
}

asio::awaitable<void> PushReportOutbox::persist() {
    co_await runOn(strand_, persistOnStrand(shared_from_this()));
}

asio::awaitable<void> PushReportOutbox::persistOnStrand(std::shared_ptr<PushReportOutbox>) {
    co_await onDisk([stored = stored_] { stored->writeEntries(); });
}

asio::awaitable<void> PushReportOutbox::flush() {
    co_await runOn(strand_, flushNow(shared_from_this()));
}

asio::awaitable<std::vector<PushReportOutbox::Entry>> PushReportOutbox::storedEntries() {
    co_return co_await runOn(strand_, entriesOnStrand(shared_from_this()));
}

asio::awaitable<std::vector<PushReportOutbox::Entry>> PushReportOutbox::entriesOnStrand(
    std::shared_ptr<PushReportOutbox>) {
    co_return co_await onDisk([stored = stored_] {
        stored->loadIfNeeded();
        return stored->entries;
    });
}

void PushReportOutbox::Stored::loadIfNeeded() {
    if (loaded) return;
    const auto path = location();
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) {
        loaded = true;
        return;
    }
    try {
        entries = decodeEntries(readWholeFile(path));
    } catch (const std::exception& failure) {
        // A damaged file would otherwise block every later report: keep it aside for inspection.
        moveUnreadableFileAside(path, failure.what());
        entries.clear();
    }
    loaded = true;
}

void PushReportOutbox::Stored::moveUnreadableFileAside(const std::filesystem::path& path, const std::string& reason) {
    auto aside = path;
    aside += ".unreadable-" + timeSuffix(now());
    std::filesystem::rename(path, aside);  // throws: the load fails and is tried again next time
    if (options.log)
        options.log(BusLogLevel::warning, "report outbox file unreadable, moved aside",
                     {{"path", path.string()}, {"movedTo", aside.string()}, {"error", reason}});
}

bool PushReportOutbox::Stored::dropExpired() {
    const auto oldest = now() - expiry;
    const auto before = entries.size();
    std::erase_if(entries, [oldest](const Entry& entry) { return entry.createdAt < oldest; });
    return entries.size() != before;
}

bool PushReportOutbox::Stored::enqueueNow(std::string id, std::string userId, std::string payload) {
    loadIfNeeded();
    dropExpired();
    const bool stored = std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.id == id && entry.userId == userId;
    });
    if (stored) return false;
    if (entries.size() > maxEntries - 1)
        throw LimitReached("report outbox is full (" + std::to_string(maxEntries) + " reports stored)");
    const std::size_t storedBytes = std::accumulate(entries.begin(), entries.end(), std::size_t{0},
                                                    [](std::size_t sum, const Entry& e) { return sum + e.payload.size(); });
    if (storedBytes + payload.size() > maxPayloadBytes)
        throw LimitReached("report outbox is full (" + std::to_string(storedBytes + payload.size()) + " bytes, limit " +
                           std::to_string(maxPayloadBytes) + ")");
    entries.push_back({std::move(id), std::move(userId), std::move(payload), now()});
    writeEntries();
    return true;
}

std::vector<PushReportOutbox::Entry> PushReportOutbox::Stored::loadedUnexpiredEntries() {
    loadIfNeeded();
    if (dropExpired()) writeEntries();
    return entries;
}

void PushReportOutbox::Stored::forgetDelivered(const std::string& id, const std::string& userId) {
    std::erase_if(entries, [&](const Entry& e) { return e.id == id && e.userId == userId; });
    writeEntries();
}

void PushReportOutbox::Stored::writeEntries() {
    const auto path = location();
    platform::AtomicFile::createDirectories(path.parent_path(), 0700);
    platform::AtomicFile::write(path, encodeEntries(entries), 0600);
    // Linux has no per-file backup exclusion; the file lives outside any backed-up cache by design.
}

asio::awaitable<void> PushReportOutbox::flushNow(std::shared_ptr<PushReportOutbox>) {
    if (flushing_ || !sender_) co_return;
    flushing_ = true;
    std::vector<Entry> snapshot;
    try {
        snapshot = co_await onDisk([stored = stored_] { return stored->loadedUnexpiredEntries(); });
    } catch (const std::exception& failure) {
        if (options_.log) options_.log(BusLogLevel::debug, "report outbox flush skipped", {{"error", failure.what()}});
        flushing_ = false;
        co_return;
    }
    // A copy: setSender may replace the member while a delivery is awaited.
    const Sender sender = sender_;
    for (const auto& entry : snapshot) {
        bool delivered = false;
        try {
            delivered = co_await sender(entry.userId, entry.id, entry.payload);
        } catch (const std::exception& failure) {
            if (options_.log)
                options_.log(BusLogLevel::debug, "report delivery failed", {{"id", entry.id}, {"error", failure.what()}});
        }
        if (!delivered) continue;
        try {
            co_await onDisk([stored = stored_, id = entry.id, userId = entry.userId] { stored->forgetDelivered(id, userId); });
        } catch (const std::exception& failure) {
            if (options_.log) options_.log(BusLogLevel::debug, "report outbox write failed", {{"error", failure.what()}});
        }
    }
    flushing_ = false;
}

void PushReportOutbox::startRetryLoop() {
    retryTimer_ = std::make_shared<asio::steady_timer>(strand_);
    asio::co_spawn(
        strand_,
        [weak = weak_from_this(), timer = retryTimer_]() -> asio::awaitable<void> {
            while (true) {
                if (auto self = weak.lock())
                    co_await self->flushNow(self);
                else
                    co_return;
                timer->expires_after(retryInterval);
                const auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                if (error == asio::error::operation_aborted) co_return;
            }
        },
        asio::detached);
}

}  // namespace tamzil::bus

#include "TamzilBus/PushReportOutbox.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/ReferenceDate.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <boost/asio/as_tuple.hpp>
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

PushReportOutbox::PushReportOutbox(asio::any_io_executor executor, Options options)
    : executor_(executor), strand_(asio::make_strand(executor)), options_(std::move(options)) {}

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

std::filesystem::path PushReportOutbox::location() const {
    return options_.fileLocation ? options_.fileLocation() : fileURL();
}

std::chrono::system_clock::time_point PushReportOutbox::now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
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

asio::awaitable<void> PushReportOutbox::enqueueOnStrand(std::shared_ptr<PushReportOutbox>, std::string id,
                                                        std::string userId, std::string payload) {
    enqueueNow(std::move(id), std::move(userId), std::move(payload));
    co_return;
}

asio::awaitable<void> PushReportOutbox::persist() {
    co_await runOn(strand_, persistOnStrand(shared_from_this()));
}

asio::awaitable<void> PushReportOutbox::persistOnStrand(std::shared_ptr<PushReportOutbox>) {
    writeEntries();
    co_return;
}

asio::awaitable<void> PushReportOutbox::flush() {
    co_await runOn(strand_, flushNow(shared_from_this()));
}

asio::awaitable<std::vector<PushReportOutbox::Entry>> PushReportOutbox::storedEntries() {
    co_return co_await runOn(strand_, entriesOnStrand(shared_from_this()));
}

asio::awaitable<std::vector<PushReportOutbox::Entry>> PushReportOutbox::entriesOnStrand(
    std::shared_ptr<PushReportOutbox>) {
    loadIfNeeded();
    co_return entries_;
}

void PushReportOutbox::loadIfNeeded() {
    if (loaded_) return;
    const auto path = location();
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) {
        loaded_ = true;
        return;
    }
    try {
        entries_ = decodeEntries(readWholeFile(path));
    } catch (const std::exception& failure) {
        // A damaged file would otherwise block every later report: keep it aside for inspection.
        moveUnreadableFileAside(path, failure.what());
        entries_.clear();
    }
    loaded_ = true;
}

void PushReportOutbox::moveUnreadableFileAside(const std::filesystem::path& path, const std::string& reason) {
    auto aside = path;
    aside += ".unreadable-" + timeSuffix(now());
    std::filesystem::rename(path, aside);  // throws: the load fails and is tried again next time
    if (options_.log)
        options_.log(BusLogLevel::warning, "report outbox file unreadable, moved aside",
                     {{"path", path.string()}, {"movedTo", aside.string()}, {"error", reason}});
}

bool PushReportOutbox::dropExpired() {
    const auto oldest = now() - expiry;
    const auto before = entries_.size();
    std::erase_if(entries_, [oldest](const Entry& entry) { return entry.createdAt < oldest; });
    return entries_.size() != before;
}

void PushReportOutbox::enqueueNow(std::string id, std::string userId, std::string payload) {
    loadIfNeeded();
    dropExpired();
    const bool stored = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.id == id && entry.userId == userId;
    });
    if (stored) return;
    if (entries_.size() > maxEntries - 1)
        throw LimitReached("report outbox is full (" + std::to_string(maxEntries) + " reports stored)");
    const std::size_t storedBytes = std::accumulate(entries_.begin(), entries_.end(), std::size_t{0},
                                                    [](std::size_t sum, const Entry& e) { return sum + e.payload.size(); });
    if (storedBytes + payload.size() > maxPayloadBytes)
        throw LimitReached("report outbox is full (" + std::to_string(storedBytes + payload.size()) + " bytes, limit " +
                           std::to_string(maxPayloadBytes) + ")");
    entries_.push_back({std::move(id), std::move(userId), std::move(payload), now()});
    writeEntries();
    asio::co_spawn(strand_, flushNow(shared_from_this()), asio::detached);
}

void PushReportOutbox::writeEntries() {
    const auto path = location();
    platform::AtomicFile::createDirectories(path.parent_path(), 0700);
    platform::AtomicFile::write(path, encodeEntries(entries_), 0600);
    // Linux has no per-file backup exclusion; the file lives outside any backed-up cache by design.
}

asio::awaitable<void> PushReportOutbox::flushNow(std::shared_ptr<PushReportOutbox>) {
    if (flushing_ || !sender_) co_return;
    flushing_ = true;
    try {
        loadIfNeeded();
        if (dropExpired()) writeEntries();
    } catch (const std::exception& failure) {
        if (options_.log) options_.log(BusLogLevel::debug, "report outbox flush skipped", {{"error", failure.what()}});
        flushing_ = false;
        co_return;
    }
    const auto snapshot = entries_;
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
        std::erase_if(entries_, [&](const Entry& e) { return e.id == entry.id && e.userId == entry.userId; });
        try {
            writeEntries();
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

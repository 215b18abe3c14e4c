// HostBus: casts to every device of the user and the sign-out event addressed to this host.
#include "Tamzil_Host/HostBus/HostBus.hpp"

#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "TamzilBus/BusHeader.hpp"
#include "TamzilBus/BusSubjects.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view logoutName = "auth.logout";

}  // namespace

void HostBus::startCastListener(const std::shared_ptr<bus::BusConnection>& connection, const std::string& userId) {
    auto stream = std::make_shared<bus::BusStream<bus::BusMessage>>(
        connection->subscribe(bus::BusSubjects::deviceCastWildcard(userId)));
    auto task = spawnTask([weak = weak_from_this(), stream](HostTask::CancelledFlag cancelled) {
        return listenForCasts(weak, std::move(*stream), std::move(cancelled));
    });
    std::lock_guard lock(lock_);
    session_.tasks.push_back(std::move(task));
}

asio::awaitable<void> HostBus::listenForCasts(Weak weak, bus::BusStream<bus::BusMessage> stream,
                                              HostTask::CancelledFlag cancelled) {
    for (;;) {
        auto message = co_await stream.next();
        if (!message || cancelled->load()) co_return;
        const auto cast = bus::BusSubjects::parseDeviceCast(message->subject);
        if (!cast) continue;
        if (const auto self = weak.lock()) self->handleCast(cast->name);
    }
}

void HostBus::handleCast(const std::string& name) {
    if (name != logoutName) {
        note("debug", "unhandled cast", "event", name);
        return;
    }
    note("info", "cast auth.logout received — signing out");
    asio::co_spawn(main_, signOutAfterDelay(weak_from_this()), asio::detached);
}

asio::awaitable<void> HostBus::signOutAfterDelay(Weak weak) {
    std::chrono::milliseconds delay{};
    if (const auto self = weak.lock()) delay = self->deps_.timing.castSignOutDelay;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code interrupted;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, interrupted));
    // An interrupted wait still signs out.
    if (const auto self = weak.lock(); self && self->deps_.signOut) self->deps_.signOut();
}

void HostBus::subscribeLogoutEvents(const std::shared_ptr<bus::BusConnection>& connection, const std::string& userId) {
    auto stream = std::make_shared<bus::BusStream<bus::BusMessage>>(
        connection->subscribe(bus::BusSubjects::deviceEvent(userId, deps_.hostDeviceId, logoutName)));
    auto task = spawnTask([weak = weak_from_this(), stream, connection](HostTask::CancelledFlag cancelled) {
        return listenForLogoutEvents(weak, std::move(*stream), connection, std::move(cancelled));
    });
    std::lock_guard lock(lock_);
    session_.tasks.push_back(std::move(task));
}

asio::awaitable<void> HostBus::listenForLogoutEvents(Weak weak, bus::BusStream<bus::BusMessage> stream,
                                                     std::shared_ptr<bus::BusConnection> connection,
                                                     HostTask::CancelledFlag cancelled) {
    for (;;) {
        auto message = co_await stream.next();
        if (!message || cancelled->load()) co_return;
        if (const auto self = weak.lock()) co_await self->handleLogoutEvent(std::move(*message), connection);
    }
}

asio::awaitable<void> HostBus::handleLogoutEvent(bus::BusMessage message, std::shared_ptr<bus::BusConnection> connection) {
    co_await asio::dispatch(main_, asio::use_awaitable);
    const auto queuedText = message.header(bus::BusHeader::queuedAtMs);
    const auto queuedAtMs = queuedText ? identity::PairingEnforcer::parseTimestamp(*queuedText) : std::nullopt;
    std::optional<std::int64_t> tokenIssuedAtMs;
    if (deps_.currentTokenIssuedAtMs) {
        auto issued = deps_.currentTokenIssuedAtMs();
        tokenIssuedAtMs = co_await std::move(issued);
        co_await asio::dispatch(main_, asio::use_awaitable);
    }
    // The margin comes off the issue time, so a queue time near the 64-bit limit cannot overflow.
    const auto margin = logoutStalenessMargin.count();
    const bool stale = queuedAtMs && tokenIssuedAtMs &&
                       *tokenIssuedAtMs > std::numeric_limits<std::int64_t>::min() + margin &&
                       *queuedAtMs < *tokenIssuedAtMs - margin;
    note("info", stale ? "stale device.event auth.logout ignored" : "device.event auth.logout received — signing out",
         "hasReply", message.replySubject ? "true" : "false", "eventId",
         message.header(bus::BusHeader::eventId).value_or(""), "queuedAtMs", queuedAtMs.value_or(0), "tokenIssuedAtMs",
         tokenIssuedAtMs.value_or(0));
    if (message.replySubject) {
        try {
            co_await connection->reply(message, std::string());
        } catch (const std::exception& failure) {
            // A sender that cannot be answered changes nothing here.
            note("debug", "sign-out event reply failed", "error", failure.what());
        }
    }
    try {
        co_await connection->flush();
    } catch (const std::exception& failure) {
        note("debug", "sign-out event flush failed", "error", failure.what());
    }
    co_await asio::dispatch(main_, asio::use_awaitable);
    if (!stale && deps_.signOut) deps_.signOut();
}

}  // namespace tamzil::host

// The RPC server over a real nats-server: both lanes, error replies, the budget's lanes, shares and reply charges, and the loopback lane.
#include "TamzilBus/BusRpcServer.hpp"

#include "TamzilBus/BusHeader.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/TamzilBus/HeaderLines.hpp"
#include "tests/TamzilBus/HeldHandlers.hpp"
#include "tests/support/IoThread.hpp"

#include <algorithm>
#include <stdexcept>

namespace tamzil::bus::testing {
namespace {

asio::awaitable<BusRpcReply> echoHandler(std::string method, std::string payload, BusRequestContext context) {
    BusRpcReply reply;
    reply.payload = method + "|" + payload + "|" + context.event + "|" + std::to_string(static_cast<int>(context.lane)) +
                    "|" + context.fromDevice.value_or("<none>") + "|" +
                    (context.fromClientType ? std::string(rawName(*context.fromClientType)) : "<none>") + "|" +
                    context.streamSubject.value_or("<none>");
    if (payload == "with-headers") reply.headers = {{"X-Offset", "7"}};
    co_return reply;
}

asio::awaitable<BusRpcReply> failingHandler(std::string method, std::string payload, BusRequestContext) {
    if (method == "multi") throw BusError::application("  first line  \n\n\t  second line\r\n  ", BusErrorCode::notFound);
    if (method == "blank") throw BusError::application(" \n \n", BusErrorCode::conflict);
    if (method == "plain") throw std::runtime_error("disk on fire");
    if (method == "bus") throw BusError::notConnected();
    if (method == "size") co_return BusRpcReply{std::string(std::stoul(payload), 'x'), {}};
    co_return BusRpcReply{};
}

struct ErrorCase {
    std::string subject;
    std::string payload;
    BusError expected;
};

std::vector<ErrorCase> errorCases() {
    return {
        {"rpc.user-1.mac-1.fail.multi", "", BusError::application("first line \u00b7 second line", BusErrorCode::notFound)},
        {"rpc.user-1.mac-1.fail.blank", "", BusError::application("CONFLICT", BusErrorCode::conflict)},
        {"rpc.user-1.mac-1.fail.plain", "", BusError::application("disk on fire", BusErrorCode::internalError)},
        {"rpc.user-1.mac-1.fail.bus", "", BusError::application("bus not connected", BusErrorCode::internalError)},
        {"rpc.user-1.mac-1.nope.read", "", BusError::application("no handler for nope.read", BusErrorCode::unsupported)},
        {"rpc.user-1.mac-1.fail.size", "6291457",
         BusError::application("reply is 6291457 bytes (limit 6291456)", BusErrorCode::payloadTooLarge)},
    };
}

class BusRpcServerTest : public BusConnectionTest {
protected:
    asio::awaitable<std::shared_ptr<BusRpcServer>> startServer() {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection);
        co_await rpc->registerFamily("echo", echoHandler);
        co_await rpc->registerFamily("fail", failingHandler);
        co_await startServing(*rpc);
        co_return rpc;
    }

    // Starts the server and waits until both lanes are subscribed on the server.
    asio::awaitable<void> startServing(BusRpcServer& rpc) {
        const std::size_t from = logs.lines().size();
        co_await rpc.start();
        co_await subscribed(*connection, "rpc.user-1.mac-1.>", from);
        co_await subscribed(*connection, "srpc.user-1.mac-1.>", from);
    }

    asio::awaitable<BusMessage> call(std::string subject, std::string payload, std::optional<BusOutgoingHeaders> headers = {}) {
        co_return co_await phone->request(std::move(subject), std::move(payload), std::move(headers), BusSeconds(5));
    }

    // The error a request ends with.
    asio::awaitable<BusError> failureOf(std::string subject, std::string payload = {}) {
        try {
            co_await call(std::move(subject), std::move(payload));
        } catch (const BusError& error) {
            co_return error;
        }
        throw std::runtime_error("request succeeded");
    }

    std::shared_ptr<BusConnection> phone;
};

TEST_F(BusRpcServerTest, ServesBothLanesWithTheRequestContext) {
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer();
        const auto headers = headerLines("X-From-Device: phone-x\nX-From-Client-Type: User\nX-Stream-Subject: s.1");
        const auto client = co_await call("rpc.user-1.mac-1.echo.read.more", "p", headers);
        EXPECT_EQ(client.payload, "read.more|p|echo.read.more|0|phone-x|<none>|s.1");
        EXPECT_FALSE(client.natsHeaders.has_value());

        const auto service =
            co_await call("srpc.user-1.mac-1.echo.x", "with-headers", headerLines("X-From-Client-Type: service"));
        EXPECT_EQ(service.payload, "x|with-headers|echo.x|1|<none>|service|<none>");
        EXPECT_EQ(service.header("X-Offset"), "7");

        co_await rpc->stop();
    });
}

TEST_F(BusRpcServerTest, ErrorRepliesCarryTheNormalisedMessageAndCode) {
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer();
        const std::vector<ErrorCase> cases = errorCases();
        for (const auto& c : cases) {
            const BusError failure = co_await failureOf(c.subject, c.payload);
            EXPECT_EQ(failure, c.expected) << c.subject;
        }

        const auto largest = co_await call("rpc.user-1.mac-1.fail.size", "6291456");
        EXPECT_EQ(largest.payload.size(), BusRpcServer::replyLimit);
        co_await rpc->stop();
    });
}

TEST_F(BusRpcServerTest, StopsAndStartsServingAgain) {
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer();
        co_await rpc->start();  // a second start subscribes nothing more: one reply, not two
        const auto first = co_await call("rpc.user-1.mac-1.echo.a", "1");
        EXPECT_EQ(first.payload.substr(0, 3), "a|1");
        co_await rpc->stop();
        co_await connection->flush();
        const BusError stopped = co_await failureOf("rpc.user-1.mac-1.echo.a");
        EXPECT_EQ(stopped.kind(), BusError::Kind::noResponders);
        co_await startServing(*rpc);
        const auto again = co_await call("rpc.user-1.mac-1.echo.a", "2");
        EXPECT_EQ(again.payload.substr(0, 3), "a|2");
        co_await rpc->stop();
    });
}

// A stop answers the request its handler still holds before the session can go, so its caller
// hears UNAVAILABLE from the server rather than its own time-out; once started again the
// server serves as before, and the held handler's late reply is dropped.
TEST_F(BusRpcServerTest, AStopAnswersTheRequestsItsHandlersStillHoldAndAStartServesAgain) {
    HeldHandlers held(io);
    std::optional<BusError> answer;
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer();
        co_await rpc->registerFamily("slow", held.handler());
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> { answer = co_await failureOf("rpc.user-1.mac-1.slow.a"); },
                       asio::detached);
        co_await held.untilEntered(1);
        co_await rpc->stop();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!answer && std::chrono::steady_clock::now() < deadline) co_await sleepFor(2ms);
        EXPECT_EQ(answer, BusError::application(BusRpcServer::stoppedText, BusErrorCode::unavailable))
            << (answer ? answer->what() : "no answer");
        held.releaseAll();
        co_await startServing(*rpc);
        const auto again = co_await call("rpc.user-1.mac-1.echo.a", "2");
        EXPECT_EQ(again.payload.substr(0, 3), "a|2");
        co_await rpc->stop();
    });
}

asio::awaitable<BusRpcReply> pingHandler(std::string method, std::string, BusRequestContext) {
    co_return BusRpcReply{"pong " + method, {}};
}

TEST_F(BusRpcServerTest, HoldsRequestsPastTheBudgetRefusesPastItsQueueAndStillAnswersPings) {
    // Queued calls wait here until the test lets them go, however long that takes.
    constexpr BusRpcBudget::Limits small{2, BusRpcBudget::standardLimits.replyBytesHeld, 2, 1024, std::chrono::minutes(10)};
    HeldHandlers held(io);
    std::vector<std::string> replies;
    auto send = [&](std::string name) -> asio::awaitable<void> {
        const BusMessage reply = co_await call("rpc.user-1.mac-1.slow." + name, "");
        replies.push_back(reply.payload);
    };
    run([&]() -> asio::awaitable<void> {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection, small);
        co_await rpc->registerFamily("slow", held.handler());
        co_await rpc->registerFamily("system", pingHandler);
        co_await rpc->registerLight("system.ping");
        co_await startServing(*rpc);
        const auto executor = co_await asio::this_coro::executor;
        for (const char* name : {"a", "b"}) asio::co_spawn(executor, send(name), asio::detached);
        co_await held.untilEntered(2);
        for (const char* name : {"c", "d"}) asio::co_spawn(executor, send(name), asio::detached);
        // One publisher's requests arrive in order: c and d are queued when e comes.
        const BusError busy = co_await failureOf("rpc.user-1.mac-1.slow.e");
        EXPECT_EQ(busy, BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable));

        const BusMessage pong = co_await call("rpc.user-1.mac-1.system.ping", "");
        EXPECT_EQ(pong.payload, "pong ping");
        EXPECT_EQ(held.entered(), 2);
        EXPECT_TRUE(replies.empty());

        held.releaseAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (replies.size() < 4 && std::chrono::steady_clock::now() < until) co_await sleepFor(2ms);
        std::sort(replies.begin(), replies.end());
        EXPECT_EQ(replies, (std::vector<std::string>{"done a", "done b", "done c", "done d"}));
        EXPECT_EQ(held.entered(), 4);
        co_await rpc->stop();
    });
}

// fs.read as the host serves it: a small file answered at once, a large one moved among the heavy calls.
BusRpcHandler readsBySize(BusRpcHandler heavy) {
    return [heavy = std::move(heavy)](std::string method, std::string payload,
                                      BusRequestContext context) -> asio::awaitable<BusRpcReply> {
        if (payload == "small") co_return BusRpcReply{"small " + method, {}};
        auto heavyRead = heavy(std::move(method), std::move(payload), std::move(context));
        co_return co_await std::move(heavyRead);
    };
}

TEST_F(BusRpcServerTest, ALightCallFoundHeavyWaitsAmongTheHeavyOnesWhileSmallOnesAreAnswered) {
    // Queued calls wait here until the test lets them go, however long that takes.
    constexpr BusRpcBudget::Limits small{2, BusRpcBudget::standardLimits.replyBytesHeld, 2, 1024, std::chrono::minutes(10)};
    HeldHandlers held(io);
    std::vector<std::string> replies;
    auto send = [&]() -> asio::awaitable<void> {
        const BusMessage reply = co_await call("rpc.user-1.mac-1.fs.read", "large");
        replies.push_back(reply.payload);
    };
    run([&]() -> asio::awaitable<void> {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection, small);
        co_await rpc->registerFamily("fs", readsBySize(held.handler(true)));
        co_await rpc->registerLight("fs.read");
        co_await startServing(*rpc);
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 2; ++i) asio::co_spawn(executor, send(), asio::detached);
        co_await held.untilEntered(2);
        // The next two move and wait in the standard queue; the one after them finds it full.
        for (int i = 0; i < 2; ++i) asio::co_spawn(executor, send(), asio::detached);
        co_await held.untilArrived(4);
        const BusError busy = co_await failureOf("rpc.user-1.mac-1.fs.read", "large");
        EXPECT_EQ(busy, BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable));
        EXPECT_EQ(held.arrived(), 5);

        const BusMessage smallRead = co_await call("rpc.user-1.mac-1.fs.read", "small");
        EXPECT_EQ(smallRead.payload, "small read");
        EXPECT_EQ(held.entered(), 2);
        EXPECT_TRUE(replies.empty());

        held.releaseAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (replies.size() < 4 && std::chrono::steady_clock::now() < until) co_await sleepFor(2ms);
        EXPECT_EQ(replies, std::vector<std::string>(4, "done read"));
        EXPECT_EQ(held.entered(), 4);
        // Every moved call gave its standard slot back: two more in a row still fit.
        for (int i = 0; i < 2; ++i) {
            const BusMessage again = co_await call("rpc.user-1.mac-1.fs.read", "large");
            EXPECT_EQ(again.payload, "done read");
        }
        co_await rpc->stop();
    });
}

// A call that waited in a queue for longer than the queue's bound: it arrived there, or it moved
// there once found heavy.
struct LateCase {
    const char* name;
    const char* subject;
    const char* payload;
    bool movesFirst;
};

// The lane stays full until the test lets it go, after the refusal came: the refusal comes when
// the bound passes, not when a place frees, and the refused call never runs afterwards.
TEST_F(BusRpcServerTest, ACallQueuedPastItsBoundIsRefusedWhenItPassesAndNeverRuns) {
    constexpr BusRpcBudget::Limits bounded{1, BusRpcBudget::standardLimits.replyBytesHeld, 4, 1024,
                                           std::chrono::milliseconds(100)};
    const std::vector<LateCase> cases = {
        {"queued on arrival", "rpc.user-1.mac-1.slow.late", "", false},
        {"queued once moved", "rpc.user-1.mac-1.fs.read", "large", true},
    };
    std::vector<std::unique_ptr<HeldHandlers>> helds;
    int answered = 0;
    auto holdTheLane = [&](const LateCase& c) -> asio::awaitable<void> {
        co_await call(c.subject, c.payload);
        ++answered;
    };
    run([&]() -> asio::awaitable<void> {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection, bounded);
        co_await rpc->registerLight("fs.read");
        co_await startServing(*rpc);
        for (const auto& c : cases) {
            HeldHandlers& held = *helds.emplace_back(std::make_unique<HeldHandlers>(io));
            co_await rpc->registerFamily("slow", held.handler());
            co_await rpc->registerFamily("fs", readsBySize(held.handler(true)));
            answered = 0;
            asio::co_spawn(co_await asio::this_coro::executor, holdTheLane(c), asio::detached);
            co_await held.untilEntered(1);

            const BusError late = co_await failureOf(c.subject, c.payload);
            EXPECT_EQ(late, BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable)) << c.name;
            EXPECT_EQ(answered, 0) << c.name;
            EXPECT_EQ(held.arrived(), c.movesFirst ? 2 : 1) << c.name;

            held.releaseAll();
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (answered < 1 && std::chrono::steady_clock::now() < until) co_await sleepFor(2ms);
            EXPECT_EQ(answered, 1) << c.name;
            // The place it would have taken is free again, and the refused call never entered.
            const BusMessage next = co_await call(c.subject, c.payload);
            EXPECT_EQ(next.payload.substr(0, 5), "done ") << c.name;
            EXPECT_EQ(held.entered(), 2) << c.name;
        }
        co_await rpc->stop();
    });
}

// One kind of waiting call fills its share of the waiting lane and its queue: more of that kind
// are refused, another kind is still admitted, and the queued one runs once its kind frees a place.
TEST_F(BusRpcServerTest, AKindOfWaitingCallThatFillsItsShareLeavesTheOtherKindsTheirs) {
    constexpr BusRpcBudget::Limits share{2, BusRpcBudget::standardLimits.replyBytesHeld, 1, 1024, std::chrono::minutes(10)};
    HeldHandlers fetches(io);
    std::vector<std::string> replies;
    auto send = [&]() -> asio::awaitable<void> {
        const BusMessage reply = co_await call("rpc.user-1.mac-1.fetch.page", "");
        replies.push_back(reply.payload);
    };
    run([&]() -> asio::awaitable<void> {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection, BusRpcBudget::standardLimits,
                                        BusRpcBudget::lightLimits, share);
        co_await rpc->registerFamily("fetch", fetches.handler());
        co_await rpc->registerFamily("run", pingHandler);
        co_await rpc->registerWaiting("fetch.page");
        co_await rpc->registerWaiting("run.command");
        co_await startServing(*rpc);
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) asio::co_spawn(executor, send(), asio::detached);
        co_await fetches.untilEntered(2);
        // One publisher's requests arrive in order: the third fetch is queued when the fourth comes.
        const BusError busy = co_await failureOf("rpc.user-1.mac-1.fetch.page");
        EXPECT_EQ(busy, BusError::application(BusRpcBudget::refusalText, BusErrorCode::unavailable));

        for (int i = 0; i < 2; ++i) {
            const BusMessage ran = co_await call("rpc.user-1.mac-1.run.command", "");
            EXPECT_EQ(ran.payload, "pong command");
        }
        EXPECT_EQ(fetches.entered(), 2);
        EXPECT_TRUE(replies.empty());

        fetches.releaseAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (replies.size() < 3 && std::chrono::steady_clock::now() < until) co_await sleepFor(2ms);
        EXPECT_EQ(replies, std::vector<std::string>(3, "done page"));
        EXPECT_EQ(fetches.entered(), 3);
        co_await rpc->stop();
    });
}

// Two large reads, each charged its expected reply as it moves among the heavy calls, with a
// reply budget that holds one: the second waits, while places are free, until the first's
// reply has left; a small read is answered meanwhile.
TEST_F(BusRpcServerTest, ALargeReadWaitsForTheReplyBudgetUntilTheReplyBeforeItHasLeft) {
    constexpr BusRpcBudget::Limits oneReply{4, 1000, 4, 1024, std::chrono::minutes(10)};
    HeldHandlers held(io);
    std::vector<std::string> replies;
    auto send = [&]() -> asio::awaitable<void> {
        const BusMessage reply = co_await call("rpc.user-1.mac-1.fs.read", "large");
        replies.push_back(reply.payload);
    };
    run([&]() -> asio::awaitable<void> {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = BusRpcServer::create(io.get_executor(), connection, oneReply);
        co_await rpc->registerFamily("fs", readsBySize(held.handler(true, 800)));
        co_await rpc->registerLight("fs.read");
        co_await startServing(*rpc);
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, send(), asio::detached);
        co_await held.untilEntered(1);
        asio::co_spawn(executor, send(), asio::detached);
        co_await held.untilArrived(2);
        const BusMessage smallRead = co_await call("rpc.user-1.mac-1.fs.read", "small");
        EXPECT_EQ(smallRead.payload, "small read");
        EXPECT_EQ(held.entered(), 1);

        held.releaseAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (replies.size() < 2 && std::chrono::steady_clock::now() < until) co_await sleepFor(2ms);
        EXPECT_EQ(replies, std::vector<std::string>(2, "done read"));
        EXPECT_EQ(held.entered(), 2);
        co_await rpc->stop();
    });
}

// The charge a request is admitted with holds the lanes it gates until its reply has left,
// whether or not the request has ended; one larger than the whole budget runs alone.
TEST(BusRpcBudgetReplies, AChargeAtAdmissionHoldsTheBudgetUntilTheReplyHasLeft) {
    BusRpcBudget budget({8, 1000, 4, 1024}, BusRpcBudget::lightLimits, {8, 1000, 4, 1024});
    int started = 0;
    const auto later = [&]() -> BusRpcBudget::Start { return [&started] { ++started; }; };
    const BusRpcBudget::Place waiting(BusRpcBudget::Lane::waiting, "exec");
    ASSERT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later, 800), BusRpcBudget::Admission::run);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later, 800), BusRpcBudget::Admission::queued);
    EXPECT_EQ(budget.admit(waiting, 10, later, 800), BusRpcBudget::Admission::queued);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later, 100), BusRpcBudget::Admission::queued);  // behind them
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::light, 10, later), BusRpcBudget::Admission::run);

    // The first has ended, its reply not yet left.
    EXPECT_TRUE(budget.finish(BusRpcBudget::Lane::standard).empty());
    auto starts = budget.releaseReply(800);
    ASSERT_EQ(starts.size(), 2u);  // the large one queued first, and the small one that fits beside it
    for (auto& start : starts) start();
    EXPECT_EQ(started, 2);
    starts = budget.releaseReply(800);
    ASSERT_EQ(starts.size(), 1u);  // the waiting kind's
    starts.front()();
    EXPECT_EQ(started, 3);
    EXPECT_TRUE(budget.releaseReply(900).empty());
    for (const BusRpcBudget::Place& place : {BusRpcBudget::Place(BusRpcBudget::Lane::standard),
                                             BusRpcBudget::Place(BusRpcBudget::Lane::standard), waiting,
                                             BusRpcBudget::Place(BusRpcBudget::Lane::light)})
        EXPECT_TRUE(budget.finish(place).empty());
    // Nothing held: a charge past the whole budget still runs, alone.
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later, 5000), BusRpcBudget::Admission::run);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later, 1), BusRpcBudget::Admission::queued);
}

TEST(BusRpcBudgetReplies, RepliesHeldPastTheirBudgetHoldTheStandardLaneButNotTheLightOne) {
    BusRpcBudget budget({8, 100, 4, 1024}, {8, BusRpcBudget::lightLimits.replyBytesHeld, 4, 1024});
    int started = 0;
    const auto later = [&]() -> BusRpcBudget::Start { return [&started] { ++started; }; };
    ASSERT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later), BusRpcBudget::Admission::run);
    budget.chargeReply(100);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 10, later), BusRpcBudget::Admission::queued);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::light, 10, later), BusRpcBudget::Admission::run);

    auto starts = budget.releaseReply(100);
    ASSERT_EQ(starts.size(), 1u);
    starts.front()();
    EXPECT_EQ(started, 1);
    // A queue also refuses a request that would take it past its bytes.
    constexpr std::size_t largeReply = 16u * 1024 * 1024;
    budget.chargeReply(largeReply);
    EXPECT_EQ(budget.admit(BusRpcBudget::Lane::standard, 2000, later), BusRpcBudget::Admission::refused);

    EXPECT_TRUE(budget.releaseReply(largeReply).empty());
    for (auto lane : {BusRpcBudget::Lane::standard, BusRpcBudget::Lane::standard, BusRpcBudget::Lane::light})
        EXPECT_TRUE(budget.finish(lane).empty());
}

TEST(BusRpcServerLoopback, ResolvesEventsBeforeFamiliesAndRefusesUnknownNames) {
    tamzil::testing::IoThread thread;
    auto rpc = BusRpcServer::create(thread.executor(), BusConnection::create(thread.executor(), BusConnectionConfig{}));
    auto named = [](std::string tag) -> BusRpcHandler {
        return [tag](std::string method, std::string, BusRequestContext context) -> asio::awaitable<BusRpcReply> {
            co_return BusRpcReply{tag + ":" + method + ":" + context.message.subject + ":" +
                                      context.fromDevice.value_or("-") + ":" +
                                      (context.fromClientType ? std::string(rawName(*context.fromClientType)) : "-"),
                                  {}};
        };
    };
    thread.run(rpc->registerFamily("fs", named("family")));
    thread.run(rpc->registerFamily("", named("empty")));
    thread.run(rpc->registerFamily("ping", named("bare")));
    thread.run(rpc->registerEvent("fs.read", named("event")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fs.read", "event:fs.read:loopback.fs.read:d1:host"},
        {"fs.write", "family:write:loopback.fs.write:d1:host"},
        {"fs.read.more", "family:read.more:loopback.fs.read.more:d1:host"},
        {"fs.", "family::loopback.fs.:d1:host"},
        {".x", "empty:x:loopback..x:d1:host"},
        {"ping", "bare:ping:loopback.ping:d1:host"},
    };
    const std::map<std::string, std::string> headers{{"X-From-Client-Type", "host"}};
    for (const auto& [method, expected] : cases)
        EXPECT_EQ(thread.run(rpc->serve(method, "", headers, "d1")).payload, expected) << method;
    try {
        thread.run(rpc->serve("git.status", "", std::nullopt, std::nullopt));
        FAIL() << "an unknown method was served";
    } catch (const BusError& error) {
        EXPECT_EQ(error, BusError::application("no handler for git.status", BusErrorCode::unsupported));
    }
}

TEST(BusRpcServerErrors, NormalisesErrorMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  one line  ", "one line"},
        {"first\n\tsecond\n\n", "first \u00b7 second"},
        {"a\r\nb\u2028c\u0085d\fe\vf", "a \u00b7 b \u00b7 c \u00b7 d \u00b7 e \u00b7 f"},
        {" \n\t\n", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(BusRpcServer::normalizeErrorMessage(input), expected);
}

}  // namespace
}  // namespace tamzil::bus::testing

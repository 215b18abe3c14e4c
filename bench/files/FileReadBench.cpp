// fs.read of a 4 KiB file through the host over the bus against a bare NATS request of the same bytes.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "bench/support/HostBusBench.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tamzil;
using Clock = std::chrono::steady_clock;

// The bus path alone: the same reply bytes without the file service, to tell the two costs apart.
asio::awaitable<bus::BusRpcReply> serveFixed(const std::string* bytes, std::string, std::string, bus::BusRequestContext) {
    co_return bus::BusRpcReply{*bytes, {}};
}

asio::awaitable<void> startHost(std::shared_ptr<bus::BusConnection> connection, std::shared_ptr<bus::BusRpcServer> rpc,
                                const host::BusMethodTable* table, const std::string* fixedReply) {
    co_await connection->waitUntilConnected();
    bus::BusRpcHandler family = [table](std::string method, std::string payload, bus::BusRequestContext context) {
        return bench::serveFromTable(table, "fs", std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("fs", std::move(family));
    bus::BusRpcHandler fixed = [fixedReply](std::string method, std::string payload, bus::BusRequestContext context) {
        return serveFixed(fixedReply, std::move(method), std::move(payload), std::move(context));
    };
    co_await rpc->registerFamily("fixed", std::move(fixed));
    co_await rpc->start();
}

// The bare responder: answers every request with the prepared bytes.
void answerBare(natsConnection* connection, natsSubscription*, natsMsg* message, void* closure) {
    const auto* bytes = static_cast<const std::string*>(closure);
    natsConnection_Publish(connection, natsMsg_GetReply(message), bytes->data(), static_cast<int>(bytes->size()));
    natsMsg_Destroy(message);
}

double requestMicros(natsConnection* client, const char* subject, const std::string& payload, std::size_t expected) {
    natsMsg* reply = nullptr;
    const auto start = Clock::now();
    bench::check(natsConnection_Request(&reply, client, subject, payload.data(), static_cast<int>(payload.size()), 5000),
          subject);
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(reply));
    const bool failed = natsMsg_GetDataLength(reply) == 0 && natsMsgHeader_Get(reply, "X-Error", nullptr) == NATS_OK;
    natsMsg_Destroy(reply);
    if (failed || size != expected) throw std::runtime_error(std::string("unexpected reply on ") + subject);
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int perVariant = argc > 1 ? std::stoi(argv[1]) : 5'000;
    tamzil::testing::NatsTestServer server;
    tamzil::testing::TemporaryDirectory folder;
    const auto root = folder.path() / "work";
    std::filesystem::create_directories(root);
    std::string content;
    for (int line = 0; content.size() < 4096; ++line) content += "line " + std::to_string(line) + " of the file\n";
    content.resize(4096);
    std::ofstream(root / "file.txt", std::ios::binary) << content;

    // The host: its io_context on two threads, the file service on its own pool.
    bench::BenchHost benchHost(server);
    auto& io = benchHost.io;
    auto& blocking = benchHost.blocking;
    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);
    auto mirror = std::make_shared<files::FileMirror>(folder.path() / ".tamzil" / "files.db");
    auto service = files::FileService::create({mirror, blocking.get_executor(), &logger, nullptr, folder.path().string()});
    const host::BusMethodTable* table = &service->methodTable();

    v1::fs::ReadRequest request;
    request.mutable_workspace()->set_cwd(root.string());
    request.set_path("file.txt");
    const std::string payload = request.SerializeAsString();
    const std::string replyBytes = service->read(request).SerializeAsString();
    asio::co_spawn(io, startHost(benchHost.connection, benchHost.rpc, table, &replyBytes), asio::use_future).get();

    natsConnection* responder = bench::connectRaw(server);
    natsSubscription* bareSubscription = nullptr;
    bench::check(natsConnection_Subscribe(&bareSubscription, responder, "bench.bare", answerBare,
                                   const_cast<std::string*>(&replyBytes)),
          "subscribe");
    bench::check(natsConnection_Flush(responder), "flush");
    natsConnection* client = bench::connectRaw(server);

    const char* hostSubject = "rpc.user-1.mac-1.fs.read";
    // Warm up until the host's subscription answers, then both paths a little.
    for (int attempt = 0;; ++attempt) {
        try {
            requestMicros(client, hostSubject, payload, replyBytes.size());
            break;
        } catch (const std::exception&) {
            if (attempt > 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    for (int i = 0; i < 200; ++i) {
        requestMicros(client, hostSubject, payload, replyBytes.size());
        requestMicros(client, "bench.bare", payload, replyBytes.size());
        requestMicros(client, "rpc.user-1.mac-1.fixed.read", payload, replyBytes.size());
    }

    // 1,000 requests per second, the variants in turn.
    std::vector<double> host;
    std::vector<double> bare;
    std::vector<double> busOnly;
    auto next = Clock::now();
    for (int i = 0; i < 3 * perVariant; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1000);
        if (i % 3 == 0) host.push_back(requestMicros(client, hostSubject, payload, replyBytes.size()));
        else if (i % 3 == 1) bare.push_back(requestMicros(client, "bench.bare", payload, replyBytes.size()));
        else busOnly.push_back(requestMicros(client, "rpc.user-1.mac-1.fixed.read", payload, replyBytes.size()));
    }

    const double hostP50 = bench::percentile(host, 0.50), hostP99 = bench::percentile(host, 0.99);
    const double bareP50 = bench::percentile(bare, 0.50), bareP99 = bench::percentile(bare, 0.99);
    std::printf("fs.read 4 KiB over the host, %d requests at 1000/s: p50 %.1f us  p99 %.1f us\n", perVariant, hostP50,
                hostP99);
    std::printf("bare NATS request, same bytes:            p50 %.1f us  p99 %.1f us\n", bareP50, bareP99);
    std::printf("the host's bus path, fixed reply:          p50 %.1f us  p99 %.1f us\n", bench::percentile(busOnly, 0.50),
                bench::percentile(busOnly, 0.99));
    std::printf("ratio host/bare: p50 %.2fx  p99 %.2fx (aim: p50 within 1.3x)\n", hostP50 / bareP50, hostP99 / bareP99);

    natsSubscription_Destroy(bareSubscription);
    natsConnection_Destroy(client);
    natsConnection_Destroy(responder);
    benchHost.stop();
    return 0;
}

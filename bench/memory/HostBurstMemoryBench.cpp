// The real host program under a burst of 500 calls from 20 paired phones: its resident memory at rest, at the peak and 30 s after, for one or more builds or settings in turn.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusConnection.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcClient.hpp"
#include "TamzilBus/SignedRequest.hpp"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/git/git.pb.h"
#include "tamzil/v1/search/search.pb.h"
#include "tests/Platform/CryptoTestKeys.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/App/HostProgram.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/NatsTestServer.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tamzil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* hostDevice = "mac-burst-1";
constexpr const char* userId = "user-1";
constexpr std::size_t largeReadBytes = 6'000'000;
constexpr std::size_t writeBytes = 1024 * 1024;
constexpr double allowedGrowthMiB = 64;

double secondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

double statusMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    return 0;
}

// The program's high-water mark starts again at what is resident now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A small file, a 6 MB one and 400 source-like files of 20 KB under git.
fs::path makeWorkspace(const fs::path& root) {
    const fs::path work = root / "work";
    fs::create_directories(work / "src");
    for (int file = 0; file < 400; ++file) {
        std::ofstream out(work / "src" / ("f" + std::to_string(file) + ".ts"));
        for (int line = 0; line < 400; ++line) out << "    const line" << line << " = compute(value, " << file << ");\n";
    }
    writeText(work / "small.txt", std::string(4000, 's') + "\n");
    std::string large;
    large.reserve(largeReadBytes);
    while (large.size() + 64 <= largeReadBytes) large += std::string(63, 'l') + "\n";
    large.resize(largeReadBytes, 'l');
    writeText(work / "large.txt", large);
    const std::string git = "git -C " + work.string();
    const std::string setUp = git + " init -q && " + git + " add -A && " + git +
                              " -c user.name=bench -c user.email=bench@localhost commit -qm tree";
    if (std::system(setUp.c_str()) != 0) throw std::runtime_error("git set-up failed");
    return work;
}

struct Phone {
    std::string id;
    std::unique_ptr<testing::TestP256SigningKey> key = std::make_unique<testing::TestP256SigningKey>();
    std::shared_ptr<bus::BusConnection> connection;
    std::shared_ptr<std::atomic<int>> nonces = std::make_shared<std::atomic<int>>(0);
};

struct Call {
    std::string method;
    std::string payload;
};

// 500 calls (or the count asked) in a fixed mix: reads of 6 MB (two tenths by default), and in
// turn reads of 4 KB and of 20 KB, writes of 1 MiB, listings, trees, content searches, git
// statuses and exec runs.
std::vector<Call> burstCalls(const fs::path& work, int count, int burst, int largeTenths = 2) {
    v1::Workspace workspace;
    workspace.set_cwd(work.string());
    std::vector<Call> calls;
    const std::string written(writeBytes, 'w');
    for (int i = 0; i < count; ++i) {
        // The large reads first in each ten, then the others in turn.
        const int kind = i % 10 < largeTenths ? 0 : 1 + (i % 10 - largeTenths + i / 10) % 8;
        switch (kind) {
        case 0: {
            v1::fs::ReadRequest read;
            *read.mutable_workspace() = workspace;
            read.set_path("large.txt");
            calls.push_back({"fs.read", read.SerializeAsString()});
            break;
        }
        case 1: {
            v1::fs::ReadRequest read;
            *read.mutable_workspace() = workspace;
            read.set_path("small.txt");
            calls.push_back({"fs.read", read.SerializeAsString()});
            break;
        }
        case 2: {
            v1::search::SearchRequest search;
            *search.mutable_workspace() = workspace;
            search.set_pattern("compute");
            calls.push_back({"fs.search", search.SerializeAsString()});
            break;
        }
        case 3: {
            v1::fs::LsRequest ls;
            *ls.mutable_workspace() = workspace;
            ls.set_path("src");
            calls.push_back({"fs.ls", ls.SerializeAsString()});
            break;
        }
        case 4: {
            v1::fs::TreeRequest tree;
            *tree.mutable_workspace() = workspace;
            calls.push_back({"fs.tree", tree.SerializeAsString()});
            break;
        }
        case 6: {
            v1::git::StatusRequest status;
            *status.mutable_workspace() = workspace;
            calls.push_back({"git.status", status.SerializeAsString()});
            break;
        }
        case 5: {
            v1::fs::WriteRequest write;
            *write.mutable_workspace() = workspace;
            write.set_path("written/b" + std::to_string(burst) + "-" + std::to_string(i) + ".txt");
            write.set_content(written);
            calls.push_back({"fs.write", write.SerializeAsString()});
            break;
        }
        case 7: {
            v1::fs::ReadRequest read;
            *read.mutable_workspace() = workspace;
            read.set_path("src/f" + std::to_string(i % 400) + ".ts");
            calls.push_back({"fs.read", read.SerializeAsString()});
            break;
        }
        default: {
            v1::exec::RunRequest run;
            *run.mutable_workspace() = workspace;
            run.set_command("echo burst");
            calls.push_back({"exec.run", run.SerializeAsString()});
            break;
        }
        }
    }
    return calls;
}

asio::awaitable<std::string> constant(std::string value) { co_return value; }

asio::awaitable<std::optional<bus::BusOutgoingHeaders>> signedHeaders(const Phone* phone, std::string method,
                                                                     std::string payload) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string nonce = phone->id + "-" + std::to_string(++*phone->nonces);
    const auto statement = bus::SignedRequest::canonicalRequestV1(userId, hostDevice, phone->id, method, payload, now.count(), nonce);
    bus::BusOutgoingHeaders headers;
    headers["X-Pairing-Sig"] = testing::b64(phone->key->signRaw(statement));
    headers["X-Pairing-Ts"] = std::to_string(now.count());
    headers["X-Pairing-Nonce"] = nonce;
    co_return headers;
}

struct Outcome {
    int answered = 0;
    int busy = 0;
    int failed = 0;
    std::string firstFailure;
};

// Every call at once, spread over the phones; returns once all are answered.
Outcome burst(asio::io_context& io, const std::vector<Phone>& phones, std::size_t phoneCount, const std::vector<Call>& calls) {
    std::atomic<int> answered{0}, busy{0}, failed{0}, done{0};
    std::mutex failureMutex;
    std::string firstFailure;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Phone* phone = &phones[i % std::min(phoneCount, phones.size())];
        asio::co_spawn(io, [&, phone, call = calls[i]]() -> asio::awaitable<void> {
            bus::BusRequestSigner signer = [phone](std::string, std::string method, std::string payload) {
                return signedHeaders(phone, std::move(method), std::move(payload));
            };
            bus::BusRpcClient client(phone->connection, bus::BusClientType::user, signer);
            try {
                std::string host = hostDevice;
                co_await client.call(std::move(host), call.method, call.payload, std::nullopt, bus::BusSeconds(120));
                ++answered;
            } catch (const bus::BusError& error) {
                if (error.kind() == bus::BusError::Kind::application && error.code() == bus::BusErrorCode::unavailable) {
                    ++busy;
                } else {
                    ++failed;
                    std::lock_guard lock(failureMutex);
                    if (firstFailure.empty()) firstFailure = call.method + ": " + error.what();
                }
            }
            ++done;
        }, asio::detached);
    }
    while (done.load() < static_cast<int>(calls.size())) std::this_thread::sleep_for(5ms);
    return Outcome{answered.load(), busy.load(), failed.load(), firstFailure};
}

struct Variant {
    std::string program;
    std::map<std::string, std::string> environment;
    std::string label;
};

struct BurstFigures {
    double seconds = 0, rest = 0, peak = 0, after = 0;
    int answered = 0;
};

struct Settings {
    int calls = 500;
    int phones = 20;
    int bursts = 2;
    int settleSeconds = 30;
    // Tenths of the calls that are reads of 6 MB.
    int largeTenths = 2;
};

std::vector<BurstFigures> runVariant(const Variant& variant, const Settings& settings) {
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    const std::string token = issuer.token(userId, hostDevice, secondsSinceEpoch() + 30 * 86'400, secondsSinceEpoch() - 60);
    testing::NatsTestServer nats{testing::NatsTestServer::Transport::plain, token};
    testing::LocalHttpsServer web;
    const fs::path home = folder.path() / "home";
    writeText(folder.path() / "authorities.pem", web.certificate());
    writeText(home / ".tamzil" / "mac-host-device-id", hostDevice);
    writeText(home / ".tamzil" / "credentials.json", R"({"accountName":"Ada","uid":"user-1","authMethod":"deviceToken"})");
    platform::FileKeychain keychain(platform::HostKeychain::fileStoreLocation(home / "data" / "tamzil-host"),
                                    platform::HostKeychain::service);
    if (!keychain.write(platform::HostKeychain::deviceTokenAccount, token)) throw std::runtime_error("keychain write failed");
    const fs::path work = makeWorkspace(home);

    std::vector<Phone> phones(static_cast<std::size_t>(settings.phones));
    {
        identity::TrustedDevices trusted(home / ".tamzil" / identity::TrustedDevices::fileName, {});
        for (std::size_t i = 0; i < phones.size(); ++i) {
            phones[i].id = "phone-" + std::to_string(i + 1);
            trusted.add({phones[i].id, testing::b64(phones[i].key->rawPublicKey()), "Phone " + std::to_string(i + 1), userId,
                         std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
        }
    }

    auto environment = testing::hostProgramEnvironment(
        {home, folder.path() / "authorities.pem", folder.path(), nats.url(), web.url(""), issuer.pem()});
    for (const auto& [name, value] : variant.environment) environment[name] = value;
    testing::HostProgram host(variant.program, environment);
    host.waitForLine("bus up — rpc server registered", 0, 60s);
    const pid_t pid = host.pid();

    ::setenv("SSL_CERT_FILE", (folder.path() / "authorities.pem").c_str(), 1);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& phone : phones) {
        bus::BusConnectionConfig config;
        config.url = nats.url();
        config.name = phone.id;
        config.userId = userId;
        config.deviceId = phone.id;
        config.tokenProvider = [token](bool) { return constant(token); };
        phone.connection = bus::BusConnection::create(io.get_executor(), std::move(config));
        phone.connection->start();
        if (!asio::co_spawn(io, phone.connection->waitUntilConnected(bus::BusSeconds(30)), asio::use_future).get())
            throw std::runtime_error("a phone could not connect");
    }
    // Warm: one call of each kind, again until the host's request subscription answers.
    const auto warmCalls = burstCalls(work, 10, 0);
    for (const auto until = Clock::now() + 30s;;) {
        const Outcome warm = burst(io, phones, 1, warmCalls);
        if (warm.answered == static_cast<int>(warmCalls.size())) break;
        if (Clock::now() >= until)
            throw std::runtime_error("the host did not answer the warm-up: " + warm.firstFailure);
    }
    // The rest: once the warm-up has settled (the host's watch looks every 2 s).
    std::this_thread::sleep_for(10s);

    std::vector<BurstFigures> figures;
    const double firstRest = statusMiB(pid, "VmRSS:");
    for (int number = 1; number <= settings.bursts; ++number) {
        const auto calls = burstCalls(work, settings.calls, number, settings.largeTenths);
        BurstFigures burstFigures;
        burstFigures.rest = statusMiB(pid, "VmRSS:");
        resetPeak(pid);
        const auto started = Clock::now();
        const Outcome outcome = burst(io, phones, phones.size(), calls);
        burstFigures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        burstFigures.answered = outcome.answered;
        burstFigures.peak = statusMiB(pid, "VmHWM:");
        int backAfter = -1;
        for (int second = 1; second <= settings.settleSeconds; ++second) {
            std::this_thread::sleep_for(1s);
            burstFigures.after = statusMiB(pid, "VmRSS:");
            if (backAfter < 0 && burstFigures.after - firstRest <= allowedGrowthMiB) backAfter = second;
        }
        std::printf("  %s, burst %d: %zu calls from %d phones: %d answered, %d UNAVAILABLE, %d failed%s%s in %.2f s; resident "
                    "%.1f MiB at rest, %.1f at the peak, %.1f %d s after (%+.1f over the first rest: %s, back after %d s)\n",
                    variant.label.c_str(), number, calls.size(), settings.phones, outcome.answered, outcome.busy, outcome.failed,
                    outcome.firstFailure.empty() ? "" : ", first: ", outcome.firstFailure.c_str(), burstFigures.seconds,
                    burstFigures.rest, burstFigures.peak, burstFigures.after, settings.settleSeconds, burstFigures.after - firstRest,
                    burstFigures.after - firstRest <= allowedGrowthMiB ? "within 64 MiB" : "OVER 64 MiB", backAfter);
        std::fflush(stdout);
        figures.push_back(burstFigures);
    }
    for (auto& phone : phones) asio::co_spawn(io, phone.connection->stop(), asio::use_future).get();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    // A connection's end posts onto its strand: while the loop still exists.
    for (auto& phone : phones) phone.connection.reset();
    ::unsetenv("SSL_CERT_FILE");
    host.signal(SIGTERM);
    if (!host.waitForExit(20s)) {
        host.signal(SIGKILL);
        host.waitForExit(5s);
    }
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

// host_burst_memory_bench [--rounds N] [--calls N] [--phones N] [--settle SECONDS] [--large TENTHS] [--env NAME=VALUE]... PROGRAM ...
// Each --env applies to the program named after it; the variants take turns round by round.
int main(int argc, char** argv) {
    int rounds = 2;
    Settings settings;
    std::vector<Variant> variants;
    std::map<std::string, std::string> pending;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (argument == "--calls" && i + 1 < argc) settings.calls = std::stoi(argv[++i]);
        else if (argument == "--phones" && i + 1 < argc) settings.phones = std::stoi(argv[++i]);
        else if (argument == "--settle" && i + 1 < argc) settings.settleSeconds = std::stoi(argv[++i]);
        else if (argument == "--large" && i + 1 < argc) settings.largeTenths = std::stoi(argv[++i]);
        else if (argument == "--env" && i + 1 < argc) {
            const std::string setting = argv[++i];
            const auto equals = setting.find('=');
            if (equals == std::string::npos) return 2;
            pending[setting.substr(0, equals)] = setting.substr(equals + 1);
        } else {
            std::string label = argument;
            for (const auto& [name, value] : pending) label += " " + name + "=" + value;
            variants.push_back({argument, std::exchange(pending, {}), label});
        }
    }
    if (variants.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--calls N] [--phones N] [--settle S] [--env NAME=VALUE]... PROGRAM...\n", argv[0]);
        return 2;
    }
    // Orphans of the program come back here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::map<std::string, std::vector<std::vector<BurstFigures>>> results;
    try {
        for (int round = 0; round < rounds; ++round)
            for (std::size_t turn = 0; turn < variants.size(); ++turn) {
                const Variant& variant = variants[(turn + static_cast<std::size_t>(round)) % variants.size()];
                std::printf("round %d, %s:\n", round + 1, variant.label.c_str());
                std::fflush(stdout);
                results[variant.label].push_back(runVariant(variant, settings));
            }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        return 1;
    }
    bool over = false;
    for (const auto& [label, runs] : results)
        for (const auto& run : runs)
            for (const auto& figures : run) over = over || figures.after - run.front().rest > allowedGrowthMiB;
    std::printf("medians over %d rounds, resident MiB:\n", rounds);
    for (const auto& variant : variants) {
        const auto& runs = results[variant.label];
        for (int number = 0; number < settings.bursts; ++number) {
            std::vector<double> seconds, rest, peak, after, firstRest;
            for (const auto& run : runs) {
                seconds.push_back(run[number].seconds);
                rest.push_back(run[number].rest);
                peak.push_back(run[number].peak);
                after.push_back(run[number].after);
                firstRest.push_back(run.front().rest);
            }
            std::printf("  %s, burst %d: %.2f s; rest %.1f, peak %.1f, %d s after %.1f (%+.1f over the first rest)\n",
                        variant.label.c_str(), number + 1, median(seconds), median(rest), median(peak),
                        settings.settleSeconds, median(after), median(after) - median(firstRest));
        }
    }
    // A burst whose memory stayed more than 64 MiB over the rest ends the run with a failure.
    if (over) std::printf("a burst's memory stayed more than %.0f MiB over the rest\n", allowedGrowthMiB);
    return over ? 3 : 0;
}

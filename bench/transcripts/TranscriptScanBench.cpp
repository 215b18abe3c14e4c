// Times a cold transcript scan and a warm rescan against reading the same files from the page cache.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Transcripts/TranscriptParseOperations.hpp"
#include "Tamzil_Host/Transcripts/TranscriptUsageScanner.hpp"
#include "bench/transcripts/TranscriptCorpus.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace tamzil;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor time of the whole process, user and system: steadier than wall time on a shared machine.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> listFiles(const std::filesystem::path& home) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path().string());
    return files;
}

// Reads every file in 1 MiB chunks with the parser's width: the speed the scan is measured against.
std::int64_t readAll(const std::vector<std::string>& files, unsigned width) {
    std::atomic<std::int64_t> total{0};
    boost::asio::thread_pool pool(width);
    for (unsigned part = 0; part < width; ++part)
        boost::asio::post(pool, [&, part] {
            std::vector<char> buffer(1 << 20);
            for (std::size_t i = part; i < files.size(); i += width) {
                const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
                ::close(fd);
            }
        });
    pool.join();
    return total;
}

// Resident memory of this process, from /proc/self/status.
double residentMiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return static_cast<double>(kib) / 1024.0;
}

// In a process of its own, so that nothing the benchmark holds is counted: a scanner made on
// the cache folder and its parse cache loaded, as the host does after launch. Prints the
// resident memory after the load, the entries loaded and the seconds the load took: in a new
// process, as at launch, where every page the load keeps is a fresh one.
int probeCacheLoad(const std::filesystem::path& cacheFolder) {
    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>());
    transcripts::TranscriptUsageScanner::Options options;
    options.cacheFolder = cacheFolder;
    const auto start = Clock::now();
    transcripts::TranscriptUsageScanner scanner(options, logger);
    scanner.loadCache();
    const double loadSeconds = seconds(start);
    const std::size_t entries = scanner.cache().entryCount();
    std::printf("%.1f %zu %.4f\n", residentMiB(), entries, loadSeconds);
    return 0;
}

// What a probe in a new process of this program saw.
struct ProbedLoad {
    double residentMiB = 0;
    std::size_t entries = 0;
    double loadSeconds = 0;
};

ProbedLoad probeInNewProcess(const std::filesystem::path& cacheFolder) {
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --probe-cache-load '" + cacheFolder.string() + "'";
    std::FILE* probe = ::popen(command.c_str(), "r");
    ProbedLoad seen;
    if (!probe || std::fscanf(probe, "%lf %zu %lf", &seen.residentMiB, &seen.entries, &seen.loadSeconds) != 3) seen = {};
    if (probe) ::pclose(probe);
    return seen;
}

// A digest of everything a scan reports but its times, so that variants can be checked for equal results.
class Digest {
public:
    void add(std::string_view text) {
        for (unsigned char c : text) value_ = (value_ ^ c) * 1099511628211ull;
        add(static_cast<std::int64_t>(text.size()));
    }
    void add(std::int64_t number) {
        for (int i = 0; i < 8; ++i) value_ = (value_ ^ static_cast<unsigned char>(number >> (8 * i))) * 1099511628211ull;
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 14695981039346656037ull;
};

std::uint64_t digestOf(const transcripts::TranscriptScanResult& result) {
    Digest d;
    for (const auto& b : result.tokenBuckets) {
        d.add(b.day), d.add(static_cast<std::int64_t>(b.provider)), d.add(b.model);
        for (auto n : {b.totals.uncachedInputTokens, b.totals.cachedInputTokens, b.totals.cacheCreationTokens, b.totals.outputTokens,
                       b.totals.reasoningTokens, b.apiEquivalentCostUSDMicros, b.cacheSavingsUSDMicros,
                       static_cast<std::int64_t>(b.costStatus), b.records, b.unpricedRecords, b.distinctSessions})
            d.add(n);
    }
    for (const auto& b : result.toolBuckets) {
        d.add(b.day), d.add(static_cast<std::int64_t>(b.provider)), d.add(b.model), d.add(b.tool);
        for (auto n : {b.calls, b.resolvedCalls, b.errorCalls, b.deniedCalls, b.incompleteCalls}) d.add(n);
    }
    for (const auto& b : result.codeChangeBuckets) {
        d.add(b.day), d.add(static_cast<std::int64_t>(b.provider)), d.add(b.model);
        for (auto n : {b.linesAdded, b.linesDeleted, b.measuredFileChanges, b.unmeasuredFileChanges}) d.add(n);
    }
    for (const auto& s : result.sources)
        for (auto n : {static_cast<std::int64_t>(s.provider), static_cast<std::int64_t>(s.status), s.discoveredFiles, s.parsedFiles + s.cacheHitFiles,
                       s.skippedFiles, s.malformedRecords, s.distinctSessions, static_cast<std::int64_t>(s.tokenCoverage),
                       static_cast<std::int64_t>(s.toolCoverage), static_cast<std::int64_t>(s.codeChangeCoverage)})
            d.add(n);
    for (auto n : {result.duplicateRecordsDropped, result.outOfWindowRecords, static_cast<std::int64_t>(result.tokenCoverage),
                   static_cast<std::int64_t>(result.toolCoverage), static_cast<std::int64_t>(result.codeChangeCoverage)})
        d.add(n);
    return d.value();
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t sizeMb = 1024;
    int rounds = 3;
    bool keep = false;
    std::string reuse;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size-mb") && i + 1 < argc) sizeMb = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--keep")) keep = true;
        else if (!std::strcmp(argv[i], "--corpus") && i + 1 < argc) reuse = argv[++i];
        else if (!std::strcmp(argv[i], "--probe-cache-load") && i + 1 < argc) return probeCacheLoad(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--size-mb N] [--rounds N] [--keep] [--corpus FOLDER]\n", argv[0]);
            return 2;
        }
    }

    char pattern[] = "/tmp/transcript-bench-XXXXXX";
    if (reuse.empty() && !::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    // A kept corpus is reused as it is: its days were written for the day it was made.
    const std::filesystem::path folder = reuse.empty() ? std::filesystem::path(pattern) : std::filesystem::path(reuse);
    const std::filesystem::path home = folder / "home";

    const std::int64_t nowMs = transcripts::wallClockNowMs();
    const std::string firstDay = transcripts::formatDay(nowMs - 59ll * 86'400'000, "UTC");
    const std::string today = transcripts::formatDay(nowMs, "UTC");
    auto start = Clock::now();
    bench::CorpusSummary corpus;
    if (reuse.empty()) {
        corpus = bench::writeTranscriptCorpus(home, sizeMb << 20, firstDay, 60);
    } else {
        for (const auto& path : listFiles(home)) {
            corpus.bytes += static_cast<std::int64_t>(std::filesystem::file_size(path));
            ++corpus.files;
        }
        keep = true;
    }
    std::printf("corpus: %lld files, %.1f MB in %s (%s in %.1f s)\n", static_cast<long long>(corpus.files),
                static_cast<double>(corpus.bytes) / 1e6, folder.c_str(), reuse.empty() ? "written" : "listed", seconds(start));

    const auto files = listFiles(home);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned width = transcripts::transcriptParserWidth(processors > 0 ? static_cast<unsigned>(processors) : 1);
    readAll(files, width);  // into the page cache

    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>());
    const auto window = transcripts::validateWindow(firstDay, today, "UTC", nowMs);
    const transcripts::TranscriptPricingTable pricing{{{}, transcripts::TranscriptPricingStatus::unavailable, 0}};
    const double gigabytes = static_cast<double>(corpus.bytes) / 1e9;

    std::vector<double> reads, colds, warms, readCpus, coldCpus, loads, freshLoads, firstScans, rssRatios, rssAdded;
    for (int round = 0; round < rounds; ++round) {
        start = Clock::now();
        double cpu = cpuSeconds();
        readAll(files, width);
        reads.push_back(seconds(start));
        readCpus.push_back(cpuSeconds() - cpu);

        transcripts::TranscriptUsageScanner::Options options;
        options.home = home;
        options.cacheFolder = folder / ("cache-" + std::to_string(round));
        std::filesystem::remove_all(options.cacheFolder);
        options.parseWidth = width;
        transcripts::TranscriptUsageScanner scanner(options, logger);
        start = Clock::now();
        cpu = cpuSeconds();
        const auto cold = scanner.scan(window, pricing, true);
        colds.push_back(seconds(start));
        coldCpus.push_back(cpuSeconds() - cpu);
        start = Clock::now();
        const auto warm = scanner.scan(window, pricing, true);
        warms.push_back(seconds(start));
        std::printf("round %d: read %.3f s (%.3f s CPU), cold scan %.3f s (%.3f s CPU, %lld buckets, %lld parsed files, digest %016llx), "
                    "warm rescan %.4f s (%lld cache hits, digest %016llx)\n",
                    round + 1, reads.back(), readCpus.back(), colds.back(), coldCpus.back(), static_cast<long long>(cold.tokenBuckets.size()),
                    static_cast<long long>(cold.sources[0].parsedFiles + cold.sources[1].parsedFiles),
                    static_cast<unsigned long long>(digestOf(cold)), warms.back(),
                    static_cast<long long>(warm.sources[0].cacheHitFiles + warm.sources[1].cacheHitFiles),
                    static_cast<unsigned long long>(digestOf(warm)));

        // A later launch: the cache the cold scan wrote is loaded, then the first scan uses it.
        start = Clock::now();
        transcripts::TranscriptUsageScanner relaunched(options, logger);
        relaunched.loadCache();
        const std::size_t loaded = relaunched.cache().entryCount();
        loads.push_back(seconds(start));
        start = Clock::now();
        const auto first = relaunched.scan(window, pricing, true);
        firstScans.push_back(seconds(start));
        const ProbedLoad without = probeInNewProcess(folder / "no-cache");
        const ProbedLoad with = probeInNewProcess(options.cacheFolder);
        freshLoads.push_back(with.loadSeconds);
        rssRatios.push_back(without.residentMiB > 0 ? with.residentMiB / without.residentMiB : 0);
        rssAdded.push_back(with.residentMiB - without.residentMiB);
        std::printf("         cache %.1f MB: load %.3f s (%zu entries, %.1f%% of the cold scan; in a new process %.3f s, %.1f%%), first scan "
                    "after it %.4f s (digest %016llx); resident after the load %.1f MiB, without a cache %.1f MiB (%.2fx, %zu entries probed)\n",
                    static_cast<double>(std::filesystem::file_size(options.cacheFolder / "transcripts.json")) / 1e6, loads.back(), loaded,
                    100.0 * loads.back() / colds.back(), freshLoads.back(), 100.0 * freshLoads.back() / colds.back(), firstScans.back(),
                    static_cast<unsigned long long>(digestOf(first)), with.residentMiB, without.residentMiB, rssRatios.back(), with.entries);
    }

    const double read = median(reads), cold = median(colds), warm = median(warms);
    const double mb = static_cast<double>(corpus.bytes) / 1e6;
    std::printf("parser width %u\n", width);
    std::printf("read from page cache: %.0f MB/s, %.3f s per GB\n", mb / read, read / gigabytes);
    std::printf("cold scan:            %.0f MB/s, %.3f s per GB (%.2fx the read; aim: within 3x)\n", mb / cold, cold / gigabytes, cold / read);
    const double readCpu = median(readCpus), coldCpu = median(coldCpus);
    std::printf("processor time:       read %.3f s, cold scan %.3f s per GB (%.2fx)\n", readCpu / gigabytes, coldCpu / gigabytes,
                coldCpu / readCpu);
    std::printf("warm rescan:          %.4f s, %.2f%% of the cold scan (aim: under 5%%)\n", warm, 100.0 * warm / cold);

    const double load = median(loads);
    const double freshLoad = median(freshLoads);
    std::printf("cache load:           %.3f s, %.1f%% of the cold scan (aim: at most 10%%); in a new process, as at launch, %.3f s, "
                "%.1f%%; first scan after it %.4f s\n",
                load, 100.0 * load / cold, freshLoad, 100.0 * freshLoad / cold, median(firstScans));
    std::printf("resident after load:  %.2fx the process without a cache (+%.1f MiB; aim: at most 1.5x)\n", median(rssRatios),
                median(rssAdded));

    if (!keep) std::filesystem::remove_all(folder);
    return 0;
}

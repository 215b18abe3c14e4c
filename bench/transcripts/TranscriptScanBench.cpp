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
#include <unistd.h>
#include <vector>

using namespace tamzil;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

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

}  // namespace

int main(int argc, char** argv) {
    std::int64_t sizeMb = 1024;
    int rounds = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size-mb") && i + 1 < argc) sizeMb = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--keep")) keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--size-mb N] [--rounds N] [--keep]\n", argv[0]);
            return 2;
        }
    }

    char pattern[] = "/tmp/transcript-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = pattern;
    const std::filesystem::path home = folder / "home";

    const std::int64_t nowMs = transcripts::wallClockNowMs();
    const std::string firstDay = transcripts::formatDay(nowMs - 59ll * 86'400'000, "UTC");
    const std::string today = transcripts::formatDay(nowMs, "UTC");
    auto start = Clock::now();
    const auto corpus = bench::writeTranscriptCorpus(home, sizeMb << 20, firstDay, 60);
    std::printf("corpus: %lld files, %.1f MB in %s (written in %.1f s)\n", static_cast<long long>(corpus.files),
                static_cast<double>(corpus.bytes) / 1e6, folder.c_str(), seconds(start));

    const auto files = listFiles(home);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned width = transcripts::transcriptParserWidth(processors > 0 ? static_cast<unsigned>(processors) : 1);
    readAll(files, width);  // into the page cache

    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>());
    const auto window = transcripts::validateWindow(firstDay, today, "UTC", nowMs);
    const transcripts::TranscriptPricingTable pricing{{{}, transcripts::TranscriptPricingStatus::unavailable, 0}};
    const double gigabytes = static_cast<double>(corpus.bytes) / 1e9;

    std::vector<double> reads, colds, warms;
    for (int round = 0; round < rounds; ++round) {
        start = Clock::now();
        readAll(files, width);
        reads.push_back(seconds(start));

        transcripts::TranscriptUsageScanner::Options options;
        options.home = home;
        options.cacheFolder = folder / ("cache-" + std::to_string(round));
        options.parseWidth = width;
        transcripts::TranscriptUsageScanner scanner(options, logger);
        start = Clock::now();
        const auto cold = scanner.scan(window, pricing, true);
        colds.push_back(seconds(start));
        start = Clock::now();
        const auto warm = scanner.scan(window, pricing, true);
        warms.push_back(seconds(start));
        std::printf("round %d: read %.3f s, cold scan %.3f s (%lld buckets, %lld parsed files), warm rescan %.4f s (%lld cache hits)\n",
                    round + 1, reads.back(), colds.back(), static_cast<long long>(cold.tokenBuckets.size()),
                    static_cast<long long>(cold.sources[0].parsedFiles + cold.sources[1].parsedFiles), warms.back(),
                    static_cast<long long>(warm.sources[0].cacheHitFiles + warm.sources[1].cacheHitFiles));
    }

    const double read = median(reads), cold = median(colds), warm = median(warms);
    const double mb = static_cast<double>(corpus.bytes) / 1e6;
    std::printf("parser width %u\n", width);
    std::printf("read from page cache: %.0f MB/s, %.3f s per GB\n", mb / read, read / gigabytes);
    std::printf("cold scan:            %.0f MB/s, %.3f s per GB (%.2fx the read; aim: within 3x)\n", mb / cold, cold / gigabytes, cold / read);
    std::printf("warm rescan:          %.4f s, %.2f%% of the cold scan (aim: under 5%%)\n", warm, 100.0 * warm / cold);

    if (!keep) std::filesystem::remove_all(folder);
    return 0;
}

// The Codex session-log fallback on a 1 GiB corpus: the share of the corpus's bytes it reads when the newest file ends with a snapshot.
#include "Tamzil_Host/Agents/Usage/CodexSessionLogs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Bytes this process has read through read-like calls so far (/proc/self/io "rchar").
std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

std::string snapshotLine(int percent, int second) {
    return "{\"timestamp\":\"2025-06-01T12:" + std::to_string(10 + second / 60 % 50) + ":" + std::to_string(10 + second % 50) +
           ".000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"rate_limits\":{\"plan_type\":\"plus\",\"primary\":"
           "{\"used_percent\":" + std::to_string(percent) + ",\"window_minutes\":300,\"resets_at\":1750000000},\"secondary\":"
           "{\"used_percent\":7,\"window_minutes\":10080}}}}\n";
}

// Session files of about fileBytes each: long output lines, and now and then a snapshot.
std::uint64_t writeCorpus(const fs::path& home, std::uint64_t totalBytes, std::uint64_t fileBytes) {
    std::mt19937 random(7);
    const std::string filler(900, 'x');
    std::uint64_t written = 0;
    int file = 0;
    const auto base = std::chrono::file_clock::now() - std::chrono::hours(24 * 30);
    while (written < totalBytes) {
        const auto folder = home / ".codex" / (file % 5 == 0 ? "archived_sessions" : "sessions") / std::to_string(file % 30);
        fs::create_directories(folder);
        const auto path = folder / ("rollout-" + std::to_string(file) + ".jsonl");
        std::ofstream out(path, std::ios::binary);
        std::uint64_t inFile = 0;
        int line = 0;
        while (inFile < fileBytes) {
            std::string text = ++line % 200 == 0 ? snapshotLine(static_cast<int>(random() % 100), line)
                                                 : "{\"type\":\"response_item\",\"payload\":{\"output\":\"" + filler + "\"}}\n";
            out << text;
            inFile += text.size();
        }
        // Every file ends with a snapshot; the newest one is the last written.
        const std::string last = snapshotLine(42, line);
        out << last;
        inFile += last.size();
        out.close();
        fs::last_write_time(path, base + std::chrono::minutes(file));
        written += inFile;
        ++file;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t sizeMb = 1024;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--size-mb") sizeMb = std::strtoull(argv[i + 1], nullptr, 10);
    const fs::path home = fs::temp_directory_path() / ("codex-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const std::uint64_t corpus = writeCorpus(home, sizeMb << 20, 8 << 20);
    std::printf("corpus: %.1f MiB in %s\n", static_cast<double>(corpus) / (1 << 20), home.c_str());

    const tamzil::agents::CodexSessionLogs logs(home);
    int failures = 0;
    for (int round = 0; round < 5; ++round) {
        const std::uint64_t before = bytesReadSoFar();
        const auto started = std::chrono::steady_clock::now();
        const auto record = logs.usageFromSessionLogs();
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const std::uint64_t read = bytesReadSoFar() - before;
        const double share = 100.0 * static_cast<double>(read) / static_cast<double>(corpus);
        const bool ok = record.available() && record.windows_size() == 2 && record.windows(0).used_percent() == 42 && share <= 0.1;
        failures += ok ? 0 : 1;
        std::printf("round %d: read %llu bytes (%.4f %% of the corpus, aim: at most 0.1 %%) in %.2f ms: %s\n", round,
                    static_cast<unsigned long long>(read), share, elapsed, ok ? "ok" : "FAILED");
    }
    fs::remove_all(home);
    return failures == 0 ? 0 : 1;
}

// The corpus generator: sessions of text, tool calls with their results, and token usage in both formats.
#include "bench/transcripts/TranscriptCorpus.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace tamzil::bench {
namespace {

const char* const claudeModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};
const char* const codexModels[] = {"gpt-5-codex", "gpt-5"};
const char* const claudeTools[] = {"Bash", "Read", "Edit", "Grep", "Write", "TodoWrite", "Glob"};

class SessionWriter {
public:
    SessionWriter(std::mt19937& random, const std::string& firstDay, int days) : random_(random), firstDay_(firstDay), days_(days) {
        dayBase_ = std::uniform_int_distribution<int>(0, days_ - 1)(random_);
        second_ = std::uniform_int_distribution<int>(0, 80000)(random_);
    }

    std::string timestamp() {
        second_ += std::uniform_int_distribution<int>(1, 20)(random_);
        const int day = dayBase_ + second_ / 86400;
        const int s = second_ % 86400;
        // Days past the window's end wrap around to its start.
        const int offset = day % days_;
        int y = 0, m = 0, d = 0;
        std::sscanf(firstDay_.c_str(), "%d-%d-%d", &y, &m, &d);
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d + offset;
        tm.tm_hour = s / 3600;
        tm.tm_min = s / 60 % 60;
        tm.tm_sec = s % 60;
        const time_t t = timegm(&tm);
        std::tm out{};
        gmtime_r(&t, &out);
        char text[96];  // room for any int, so the compiler sees nothing cut
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
                      out.tm_hour, out.tm_min, out.tm_sec, std::uniform_int_distribution<int>(0, 999)(random_));
        return text;
    }

    // Prose without quotes or backslashes, as agents write it (escaped newlines included).
    std::string prose(int minBytes, int maxBytes) {
        static const char* const words[] = {"the", "function", "returns", "a", "value", "when", "error", "handler", "module",
                                            "config", "update", "test", "build", "file", "path", "index", "request", "response"};
        const int target = std::uniform_int_distribution<int>(minBytes, maxBytes)(random_);
        std::string out;
        out.reserve(static_cast<std::size_t>(target) + 16);
        while (static_cast<int>(out.size()) < target) {
            out += words[std::uniform_int_distribution<int>(0, 17)(random_)];
            out += std::uniform_int_distribution<int>(0, 12)(random_) == 0 ? "\\n" : " ";
        }
        return out;
    }

    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
    long long tokens(int low, int high) { return std::uniform_int_distribution<long long>(low, high)(random_); }
    std::string id(const char* prefix) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%016llx", prefix, static_cast<unsigned long long>(random_()) << 20 ^ random_());
        return text;
    }

private:
    std::mt19937& random_;
    std::string firstDay_;
    int days_;
    int dayBase_ = 0;
    int second_ = 0;
};

std::int64_t writeClaudeSession(std::ofstream& out, SessionWriter& w, std::int64_t target, const std::string& session) {
    std::int64_t written = 0;
    const std::string model = claudeModels[w.pick(3)];
    auto put = [&](const std::string& line) {
        out << line << '\n';
        written += static_cast<std::int64_t>(line.size()) + 1;
    };
    while (written < target) {
        put(R"({"parentUuid":")" + w.id("u-") + R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":")" + session +
            R"(","version":"2.0.14","gitBranch":"main","type":"user","message":{"role":"user","content":")" + w.prose(200, 2000) +
            R"("},"uuid":")" + w.id("u-") + R"(","timestamp":")" + w.timestamp() + R"("})");
        const int steps = 1 + w.pick(4);
        for (int step = 0; step < steps; ++step) {
            const std::string call = w.id("toolu_");
            const std::string tool = claudeTools[w.pick(7)];
            put(R"({"parentUuid":")" + w.id("u-") + R"(","sessionId":")" + session + R"(","type":"assistant","message":{"id":")" + w.id("msg_") +
                R"(","type":"message","role":"assistant","model":")" + model + R"(","content":[{"type":"text","text":")" + w.prose(100, 1200) +
                R"("},{"type":"tool_use","id":")" + call + R"(","name":")" + tool + R"(","input":{"command":")" + w.prose(20, 200) +
                R"("}}],"stop_reason":"tool_use","usage":{"input_tokens":)" + std::to_string(w.tokens(1, 40)) +
                R"(,"cache_creation_input_tokens":)" + std::to_string(w.tokens(0, 4000)) + R"(,"cache_read_input_tokens":)" +
                std::to_string(w.tokens(10000, 90000)) + R"(,"output_tokens":)" + std::to_string(w.tokens(20, 900)) +
                R"(,"service_tier":"standard"}},"requestId":")" + w.id("req_") + R"(","timestamp":")" + w.timestamp() + R"("})");
            std::string result = R"({"stdout":")" + w.prose(500, 6000) + R"(","stderr":"","interrupted":false})";
            if (tool == "Edit" || tool == "Write")
                result = R"({"filePath":"/home/dev/app/src/a.ts","structuredPatch":[{"oldStart":1,"oldLines":2,"newStart":1,"newLines":3,"lines":[" keep","-old line","+new line","+another"]}],"type":"update"})";
            put(R"({"parentUuid":")" + w.id("u-") + R"(","sessionId":")" + session +
                R"(","type":"user","message":{"role":"user","content":[{"tool_use_id":")" + call + R"(","type":"tool_result","content":")" +
                w.prose(300, 4000) + R"(","is_error":false}]},"toolUseResult":)" + result + R"(,"timestamp":")" + w.timestamp() + R"("})");
        }
    }
    return written;
}

std::int64_t writeCodexSession(std::ofstream& out, SessionWriter& w, std::int64_t target, const std::string& session) {
    std::int64_t written = 0;
    auto put = [&](const std::string& line) {
        out << line << '\n';
        written += static_cast<std::int64_t>(line.size()) + 1;
    };
    put(R"({"timestamp":")" + w.timestamp() + R"(","type":"session_meta","payload":{"id":")" + session +
        R"(","cwd":"/home/dev/app","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":")" + w.prose(500, 3000) + R"("}})");
    long long input = 0;
    while (written < target) {
        put(R"({"timestamp":")" + w.timestamp() + R"(","type":"turn_context","payload":{"cwd":"/home/dev/app","approval_policy":"on-request","model":")" +
            codexModels[w.pick(2)] + R"(","effort":"medium","summary":"auto"}})");
        put(R"({"timestamp":")" + w.timestamp() + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            w.prose(200, 2000) + R"("}]}})");
        const int calls = 1 + w.pick(4);
        for (int i = 0; i < calls; ++i) {
            const std::string call = w.id("call_");
            put(R"({"timestamp":")" + w.timestamp() + R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\")" +
                w.prose(10, 100) + R"(\"]}","call_id":")" + call + R"("}})");
            put(R"({"timestamp":")" + w.timestamp() + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":")" + call +
                R"(","output":")" + w.prose(500, 8000) + R"("}})");
            input += w.tokens(1000, 9000);
            put(R"({"timestamp":")" + w.timestamp() + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                std::to_string(input) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(w.tokens(8000, 60000)) +
                R"(,"cached_input_tokens":)" + std::to_string(w.tokens(0, 7000)) + R"(,"output_tokens":)" + std::to_string(w.tokens(20, 2000)) +
                R"(,"reasoning_output_tokens":)" + std::to_string(w.tokens(0, 500)) + R"(,"total_tokens":1},"model_context_window":272000},"rate_limits":null}})");
        }
        put(R"({"timestamp":")" + w.timestamp() + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
            w.prose(200, 3000) + R"("}]}})");
    }
    return written;
}

}  // namespace

CorpusSummary writeTranscriptCorpus(const std::filesystem::path& home, std::int64_t totalBytes, const std::string& firstDay, int days,
                                    std::uint32_t seed) {
    std::mt19937 random(seed);
    CorpusSummary summary;
    while (summary.bytes < totalBytes) {
        SessionWriter writer(random, firstDay, days);
        const std::int64_t target = std::uniform_int_distribution<std::int64_t>(20 << 10, 1 << 20)(random);
        const bool claude = std::uniform_int_distribution<int>(0, 2)(random) != 0;
        const std::string session = writer.id(claude ? "" : "0199") + "-" + std::to_string(summary.files);
        std::filesystem::path file;
        if (claude) {
            file = home / ".claude" / "projects" / ("-home-dev-project-" + std::to_string(summary.files % 40)) / (session + ".jsonl");
        } else {
            file = home / ".codex" / "sessions" / "2025" / std::to_string(1 + summary.files % 12) / ("rollout-" + session + ".jsonl");
        }
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        summary.bytes += claude ? writeClaudeSession(out, writer, target, session) : writeCodexSession(out, writer, target, session);
        ++summary.files;
    }
    return summary;
}

}  // namespace tamzil::bench

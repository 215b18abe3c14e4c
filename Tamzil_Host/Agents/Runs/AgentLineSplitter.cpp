// Line splitting of agent output: at line-feed bytes, each line decoded and trimmed on its own.
#include "Tamzil_Host/Agents/Runs/AgentLineSplitter.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <cstring>

namespace tamzil::agents {

namespace {

void handOn(std::string_view line, const AgentLineSplitter::LineHandler& onLine) {
    if (!platform::UnicodeText::isValidUtf8(line)) return;
    const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(line);
    if (!trimmed.empty()) onLine(trimmed);
}

// Hands on every complete line of the text and returns where the unfinished rest begins.
std::size_t splitComplete(std::string_view text, const AgentLineSplitter::LineHandler& onLine) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const void* found = std::memchr(text.data() + begin, '\n', text.size() - begin);
        if (!found) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        handOn(text.substr(begin, end - begin), onLine);
        begin = end + 1;
    }
    return begin;
}

}  // namespace

void AgentLineSplitter::feed(std::string_view chunk, const LineHandler& onLine) {
    if (pending_.empty()) {
        // The common case: whole lines straight from the read buffer, no copy.
        const std::size_t rest = splitComplete(chunk, onLine);
        pending_.assign(chunk.substr(rest));
        return;
    }
    const auto firstBreak = chunk.find('\n');
    if (firstBreak == std::string_view::npos) {
        pending_.append(chunk);
        return;
    }
    pending_.append(chunk.substr(0, firstBreak));
    const std::string line = std::move(pending_);
    pending_.clear();
    handOn(line, onLine);
    feed(chunk.substr(firstBreak + 1), onLine);
}

void AgentLineSplitter::flush(const LineHandler& onLine) {
    const std::string line = std::move(pending_);
    pending_.clear();
    handOn(line, onLine);
}

}  // namespace tamzil::agents

// Line splitting of agent output: at line-feed bytes, each line decoded and trimmed on its own, each bounded.
#include "Tamzil_Host/Agents/Runs/AgentLineSplitter.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <cstring>

namespace tamzil::agents {

AgentLineSplitter::AgentLineSplitter(std::size_t lineLimit, std::function<void()> onOverlong)
    : lineLimit_(lineLimit), onOverlong_(std::move(onOverlong)) {}

void AgentLineSplitter::handOn(std::string_view line, const LineHandler& onLine) {
    if (line.size() > lineLimit_) return dropOverlong();
    if (!platform::UnicodeText::isValidUtf8(line)) return;
    const auto trimmed = platform::UnicodeText::trimWhitespaceAndNewlines(line);
    if (!trimmed.empty()) onLine(trimmed);
}

void AgentLineSplitter::dropOverlong() {
    if (onOverlong_) onOverlong_();
}

std::size_t AgentLineSplitter::splitComplete(std::string_view text, const LineHandler& onLine) {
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

void AgentLineSplitter::feed(std::string_view chunk, const LineHandler& onLine) {
    if (skipping_) {
        const auto lineFeed = chunk.find('\n');
        if (lineFeed == std::string_view::npos) return;
        skipping_ = false;
        chunk.remove_prefix(lineFeed + 1);
    }
    if (pending_.empty()) {
        // The common case: whole lines straight from the read buffer, no copy.
        const std::size_t rest = splitComplete(chunk, onLine);
        chunk.remove_prefix(rest);
    } else {
        const auto firstBreak = chunk.find('\n');
        if (firstBreak != std::string_view::npos) {
            pending_.append(chunk.substr(0, firstBreak));
            const std::string line = std::move(pending_);
            pending_.clear();
            handOn(line, onLine);
            return feed(chunk.substr(firstBreak + 1), onLine);
        }
    }
    if (pending_.size() + chunk.size() > lineLimit_) {
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
        return dropOverlong();
    }
    pending_.append(chunk);
}

void AgentLineSplitter::flush(const LineHandler& onLine) {
    const std::string line = std::move(pending_);
    pending_.clear();
    skipping_ = false;
    handOn(line, onLine);
}

}  // namespace tamzil::agents

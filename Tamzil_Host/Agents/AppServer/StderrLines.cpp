// StderrLines: bounded, per-line decoding of standard error.
#include "Tamzil_Host/Agents/AppServer/StderrLines.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Platform/Text/Utf8Cut.hpp"

namespace tamzil::drivers {

void StderrLines::append(std::string_view bytes) {
    if (full_) return;
    partial_.append(bytes);
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos && !full_; end = partial_.find('\n', start)) {
        keep(std::string_view(partial_).substr(start, end + 1 - start));
        start = end + 1;
    }
    partial_.erase(0, start);
    if (full_) partial_.clear();
    if (partial_.size() > limit_) {
        partial_.clear();
        full_ = true;
    }
}

void StderrLines::keep(std::string_view line) {
    if (!platform::UnicodeText::isValidUtf8(line)) return;
    if (text_.size() + line.size() > limit_) {
        full_ = true;
        return;
    }
    text_.append(line);
}

std::string StderrLines::text() const {
    std::string all = text_;
    if (!partial_.empty() && platform::UnicodeText::isValidUtf8(partial_) && all.size() + partial_.size() <= limit_)
        all.append(partial_);
    return all;
}

std::string StderrLines::firstCharacters(std::string_view text, std::size_t count) {
    return std::string(platform::Utf8Cut::toCharacters(text, count));
}

}  // namespace tamzil::drivers

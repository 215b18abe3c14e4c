// LineFramer: the bytes before each line feed.
#include "Tamzil_Host/Agents/AppServer/LineFramer.hpp"

namespace tamzil::drivers {

void LineFramer::append(std::string_view bytes) {
    // The lines already taken go once per read, not once per line.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> LineFramer::nextLine() {
    while (true) {
        const auto end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size();
            if (buffer_.size() - consumed_ > lineLimit_) {
                buffer_.clear();
                scanned_ = 0;
                consumed_ = 0;
                skipping_ = true;
            }
            return std::nullopt;
        }
        const std::size_t start = consumed_;
        consumed_ = end + 1;
        scanned_ = consumed_;
        if (skipping_ || end - start > lineLimit_) {
            skipping_ = false;
            continue;
        }
        return buffer_.substr(start, end - start);
    }
}

}  // namespace tamzil::drivers

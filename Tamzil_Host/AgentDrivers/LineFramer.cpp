// LineFramer: the bytes before each line feed.
#include "Tamzil_Host/AgentDrivers/LineFramer.hpp"

namespace tamzil::drivers {

void LineFramer::append(std::string_view bytes) {
    buffer_.append(bytes);
}

std::optional<std::string> LineFramer::nextLine() {
    while (true) {
        const auto end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size();
            if (buffer_.size() > lineLimit_) {
                buffer_.clear();
                scanned_ = 0;
                skipping_ = true;
            }
            return std::nullopt;
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (skipping_ || line.size() > lineLimit_) {
            skipping_ = false;
            continue;
        }
        return line;
    }
}

}  // namespace tamzil::drivers

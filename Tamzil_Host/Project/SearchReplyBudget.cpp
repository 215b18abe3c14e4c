// The exact encoded size of a search reply as it fills: protobuf's tag, length and field bytes.
#include "Tamzil_Host/Project/SearchReplyBudget.hpp"

#include "TamzilBus/BusRpcServer.hpp"

namespace tamzil::project {

namespace {

std::size_t searchReplyVarintBytes(std::size_t value) {
    std::size_t bytes = 1;
    for (; value >= 0x80; value >>= 7) ++bytes;
    return bytes;
}

// A length-delimited field of a one-byte tag.
std::size_t searchReplyFieldBytes(std::size_t length) { return 1 + searchReplyVarintBytes(length) + length; }

// An empty path is the default value, which proto3 leaves out.
std::size_t searchReplyPathBytes(std::string_view path) { return path.empty() ? 0 : searchReplyFieldBytes(path.size()); }

}  // namespace

SearchReplyBudget::SearchReplyBudget() : SearchReplyBudget(bus::BusRpcServer::replyLimit) {}

SearchReplyBudget::SearchReplyBudget(std::size_t limit) : limit_(limit) {}

bool SearchReplyBudget::admitFile(std::string_view path) {
    const std::size_t own = searchReplyPathBytes(path);
    if (replyBytes() + searchReplyFieldBytes(own) > limit_) return false;
    fileBytes_.push_back(own);
    total_ += searchReplyFieldBytes(own);
    return true;
}

bool SearchReplyBudget::admitMatch(std::size_t file, std::string_view path, std::size_t matchBytes) {
    const bool opensFile = file >= fileBytes_.size();
    const std::size_t ownBefore = opensFile ? searchReplyPathBytes(path) : fileBytes_[file];
    const std::size_t entryBefore = opensFile ? 0 : searchReplyFieldBytes(ownBefore);
    const std::size_t ownAfter = ownBefore + searchReplyFieldBytes(matchBytes);
    const std::size_t totalAfter = total_ - entryBefore + searchReplyFieldBytes(ownAfter);
    if (totalAfter + truncatedFlagBytes > limit_) return false;
    if (opensFile) fileBytes_.push_back(ownAfter);
    else fileBytes_[file] = ownAfter;
    total_ = totalAfter;
    return true;
}

}  // namespace tamzil::project

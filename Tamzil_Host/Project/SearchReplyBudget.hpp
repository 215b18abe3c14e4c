// SearchReplyBudget: the encoded size of a search reply, counted as it fills, held under the bus's reply limit.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamzil::project {

// Counts the exact bytes a SearchResponse encodes to while results are added, so a
// search can stop (and say it was truncated) before its reply would be refused.
// Room for the `truncated` flag is always kept.
class SearchReplyBudget {
public:
    // The bus's reply limit.
    SearchReplyBudget();
    explicit SearchReplyBudget(std::size_t limit);

    // Counts a new file entry holding only its path; false, counting nothing, when it does not fit.
    bool admitFile(std::string_view path);
    // Counts one encoded TextMatch of `matchBytes` into file entry `file` (in order of admission);
    // `file` one past the last admits a new entry named `path` along with it. False, counting
    // nothing, when the reply would then pass the limit.
    bool admitMatch(std::size_t file, std::string_view path, std::size_t matchBytes);

    std::size_t replyBytes() const { return total_ + truncatedFlagBytes; }
    std::size_t limit() const { return limit_; }

private:
    static constexpr std::size_t truncatedFlagBytes = 2;

    std::size_t limit_;
    std::size_t total_ = 0;
    std::vector<std::size_t> fileBytes_;  // each entry's own encoding, without its tag and length
};

}  // namespace tamzil::project

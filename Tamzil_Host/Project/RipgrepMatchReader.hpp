// RipgrepMatchReader: the match records of `rg --json` output as search results with UTF-16 columns.
#pragma once

#include "Tamzil_Host/Project/SearchReplyBudget.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::project {

// Reads rg's output one line at a time as it arrives. Groups the match records
// by file in order of first appearance, one TextMatch per matched line, and
// stops at `limit` TextMatch entries, or before the reply would outgrow its
// budget. `truncated` is set only when a further usable match record was left
// out. Unreadable records are skipped; nothing fails. The reply is kept in its
// encoded form, written as the lines come: a large answer then costs no message
// objects to build, encode and free after rg has ended.
class RipgrepMatchReader {
public:
    explicit RipgrepMatchReader(std::int64_t limit, SearchReplyBudget budget = {});
    ~RipgrepMatchReader();
    RipgrepMatchReader(const RipgrepMatchReader&) = delete;
    RipgrepMatchReader& operator=(const RipgrepMatchReader&) = delete;

    // One output line without its "\n"; ignored once the answer is complete.
    void readLine(std::string_view line);
    // True once no later line can change the answer.
    bool complete() const { return complete_; }
    // The number of FileMatch entries so far.
    std::size_t fileCount() const { return files_.size(); }
    // The SearchResponse's encoding, byte for byte what encoding the message gives.
    std::string takeEncodedResponse();
    v1::search::SearchResponse takeResponse();

private:
    struct FastParser;
    struct FileEntry {
        std::string path;
        std::string matches;  // the entry's encoded `matches` fields, in order
    };

    std::int64_t limit_;
    std::int64_t count_ = 0;
    bool complete_ = false;
    // Files in order of first appearance; the index finds them again.
    std::vector<FileEntry> files_;
    std::map<std::string, int, std::less<>> fileIndex_;
    std::string match_;  // the encoding of the record being read
    SearchReplyBudget budget_;
    std::unique_ptr<FastParser> fastParser_;
};

// The whole output at once, split on "\n".
v1::search::SearchResponse collectRipgrepMatches(std::string_view output, std::int64_t limit,
                                                 SearchReplyBudget budget = {});

// The UTF-16 column of a byte offset into the reported line (terminator included).
std::uint32_t columnOfByteOffset(std::string_view line, std::int64_t offset);

}  // namespace tamzil::project

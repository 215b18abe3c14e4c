// Stable parses on a thread pool of the parser's width, collected under one lock.
#include "Tamzil_Host/Transcripts/TranscriptParseOperations.hpp"

#include "Tamzil_Host/Transcripts/TranscriptDiscovery.hpp"
#include "Tamzil_Host/Transcripts/TranscriptFileParser.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace tamzil::transcripts {

unsigned transcriptParserWidth(unsigned activeProcessors) {
    if (activeProcessors < 4) return 1;
    return std::min(activeProcessors / 2, 5u);
}

TranscriptUsageFile snapshotTranscriptFile(const TranscriptUsageFile& file) {
    struct stat info {};
    if (::lstat(file.path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "stat " + file.path);
    if (!S_ISREG(info.st_mode)) throw TranscriptFileReadError(TranscriptFileReadError::fileReadNoSuchFile);
    return {file.path, file.provider, static_cast<std::int64_t>(info.st_size), modificationTimeMs(info.st_mtim)};
}

TranscriptStableParse parseStable(const TranscriptUsageFile& file, bool includeActivity, std::uint64_t deadlineNs) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const TranscriptUsageFile before = snapshotTranscriptFile(file);
        TranscriptParseResult result = parseTranscriptFile(before, includeActivity, deadlineNs);
        const TranscriptUsageFile after = snapshotTranscriptFile(file);
        if (before.size == after.size && before.modificationTimeMs == after.modificationTimeMs) {
            TranscriptStableParse stable;
            stable.file = after;
            stable.result = std::move(result);
            return stable;
        }
    }
    throw TranscriptFileReadError(TranscriptFileReadError::fileReadUnknown);
}

TranscriptParseOutcomes runTranscriptParsePhase(const std::vector<TranscriptUsageFile>& files, bool includeActivity,
                                                std::uint64_t deadlineNs, unsigned width,
                                                const std::function<void(TranscriptStableParse&)>& finish) {
    std::mutex lock;
    TranscriptParseOutcomes outcomes;
    {
        boost::asio::thread_pool queue(std::max(width, 1u));
        for (const auto& file : files)
            boost::asio::post(queue, [&lock, &outcomes, &file, &finish, includeActivity, deadlineNs] {
                TranscriptParseOutcome outcome;
                try {
                    outcome = parseStable(file, includeActivity, deadlineNs);
                    if (finish) finish(std::get<TranscriptStableParse>(outcome));
                } catch (...) {
                    outcome = std::current_exception();
                }
                std::lock_guard guard(lock);
                outcomes.insert_or_assign(file.path, std::move(outcome));
            });
        queue.join();
    }
    std::lock_guard guard(lock);
    return outcomes;
}

}  // namespace tamzil::transcripts

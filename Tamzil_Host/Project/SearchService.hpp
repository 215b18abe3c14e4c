// SearchService: the fs family's search method, on rg when one is found, else on the built-in walk.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "Tamzil_Host/Project/SearchReplyBudget.hpp"
#include "tamzil/v1/search/search.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
class RemoteLogger;
}

namespace tamzil::project {

inline constexpr std::string_view searchLogCategory = "search";
inline constexpr std::chrono::seconds ripgrepTimeout{20};

// The places an rg executable is looked for, in order: TAMZIL_RG_PATH, the
// application's own copy beside its executable, then the usual install folders.
std::vector<std::filesystem::path> ripgrepCandidates();
// The first candidate that is an executable regular file.
std::optional<std::filesystem::path> locateRipgrep();

// `rg` argument lists of the two modes (after the executable; no path operand).
std::vector<std::string> ripgrepFilenameArguments(const v1::search::SearchRequest& request);
std::vector<std::string> ripgrepContentArguments(const v1::search::SearchRequest& request);

// A search's answer: the reply message, or, for a content search on rg, the reply's
// encoding, written while rg's output was read. Counts for the completion log line.
struct SearchAnswer {
    std::optional<std::string> encoded;
    v1::search::SearchResponse response;  // when `encoded` is empty
    std::size_t files = 0;
    bool truncated = false;
};

class SearchService : public std::enable_shared_from_this<SearchService> {
public:
    using RipgrepLocator = std::function<std::optional<std::filesystem::path>()>;

    // blockingPool: where rg's output is read and the built-in walk runs, never an I/O thread.
    // diskWork: where the workspace check (a stat) and the rg look-up run within their bounds; one of
    // its own when none is given. The look-up runs at the first search and again after a run of
    // the rg it found could not start; its answer is kept in between.
    static std::shared_ptr<SearchService> create(boost::asio::any_io_executor blockingPool, host::RemoteLogger& logger,
                                                 RipgrepLocator locator = &locateRipgrep,
                                                 std::shared_ptr<host::DiskWorkRunner> diskWork = nullptr);

    // Throws the workspace check's errors, "search pattern is required",
    // "search timed out", "ripgrep failed: …" and "invalid regex: …".
    boost::asio::awaitable<v1::search::SearchResponse> search(v1::search::SearchRequest request);

    // The `fs.search` row for the file service's method table: the request decoded
    // as the method adapter decodes it, the reply encoded as it encodes it, except
    // that a reply already encoded while rg ran is sent as it is.
    host::BusMethodEntry searchEntry();

    // The result limit of a request: max_results, or 1000 when it is 0.
    static std::int64_t resultLimit(const v1::search::SearchRequest& request);
    // "content", "filename", or the unrecognised value with its number.
    static std::string modeName(int mode);

private:
    SearchService(boost::asio::any_io_executor blockingPool, host::RemoteLogger& logger, RipgrepLocator locator,
                  std::shared_ptr<host::DiskWorkRunner> diskWork)
        : pool_(std::move(blockingPool)), logger_(logger), locator_(std::move(locator)), diskWork_(std::move(diskWork)) {}

    // The search, its reply left encoded where it was written as it was read.
    // startBy: past it the built-in walk is not begun (the request's queue bound).
    using StartBy = std::optional<platform::TimerClock::time_point>;
    boost::asio::awaitable<SearchAnswer> answer(v1::search::SearchRequest request, StartBy startBy);
    boost::asio::awaitable<bus::BusRpcReply> serveSearch(std::string payload, StartBy startBy);

    // The rg to run, looked up on the runner when none is kept; the look-up's bound answers the search.
    boost::asio::awaitable<std::optional<std::filesystem::path>> ripgrep(StartBy startBy);
    void forgetRipgrep();

    // rg's end awaited, never on a pool thread, its lines handed to onLine as they come; throws on a failed run.
    boost::asio::awaitable<void> runRipgrep(std::filesystem::path rg, std::vector<std::string> args, std::string root,
                                            std::function<bool(std::string_view line)> onLine, char lineEnd = '\n');
    boost::asio::awaitable<SearchAnswer> ripgrepFilenameSearch(std::filesystem::path rg, std::string root,
                                                               v1::search::SearchRequest request, std::int64_t limit);
    boost::asio::awaitable<SearchAnswer> ripgrepContentSearch(std::filesystem::path rg, std::string root,
                                                              v1::search::SearchRequest request, std::int64_t limit);

    boost::asio::any_io_executor pool_;
    host::RemoteLogger& logger_;
    RipgrepLocator locator_;
    std::shared_ptr<host::DiskWorkRunner> diskWork_;
    std::mutex ripgrepLock_;
    // The look-up's answer (no rg found is an answer too); none before the first.
    std::optional<std::optional<std::filesystem::path>> ripgrep_;
};

// Filename mode on rg's `-0` file listing: every name (one leading "./" dropped),
// each ended by a NUL since a name may hold a line feed, that the name matcher
// accepts, up to the limit or the reply's budget; names that are not UTF-8 are skipped.
v1::search::SearchResponse ripgrepFilenameResults(std::string_view listing, const v1::search::SearchRequest& request,
                                                  std::int64_t limit, SearchReplyBudget budget = {});

}  // namespace tamzil::project

// A root's mirror writes not stored yet: the change feed reads the versions they hold, and files.db stores them behind it.
#pragma once

#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Watchers/HeldWritesBudget.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::watchers {

// Guarded by one lock; any thread. A change is sent from what its root knows, and the version
// it leaves is stored after, in the order asked: one write per path waits (a later one takes
// the place of an earlier), at most `Limits::files` of them, their bytes charged to the budget
// every root shares. A write past the limits is dropped with
// every one of its path, counted as not stored, and from then until the writes have caught up
// no path's stored version is known here.
class PendingMirrorWrites {
public:
    struct Limits {
        std::size_t files = 10'000;  // of one root
        // Of every root together, the initial loads' batches held too: the budget's limit.
        std::size_t bytes = 64 * 1024 * 1024;
    };

    // The version the mirror holds for a path once the write is stored: the reading, or for a
    // deletion the row cleared (keyed, with an empty hash).
    struct Write {
        std::uint64_t sequence = 0;
        files::FileMirror::Snapshot version;
        bool deletion = false;
        // Asked while the root's first load ran beside the change handling: the load leaves the path.
        bool duringLoad = false;
    };

    // What is known here of a path's stored version without asking the mirror.
    enum class Known { no, held, lost };
    struct Lookup {
        Known known = Known::no;
        std::optional<files::FileMirror::Snapshot> stored;  // for `held`
    };

    // How a spell of waiting on the mirror ended, once the writes caught up.
    struct CatchUp {
        std::size_t stored = 0;     // writes stored after the first that did not answer
        std::size_t notStored = 0;  // dropped past the limits, or refused by the mirror
        std::string firstNotStored;
        std::string why;  // the first reason a write was not stored, or did not answer
        bool waited = false;
    };

    // A path's stored version as a change found it: known (a row, or none) or not.
    struct Stored {
        bool known = false;
        std::optional<files::FileMirror::Snapshot> version;  // none: no row
    };

    PendingMirrorWrites(Limits limits, std::shared_ptr<HeldWritesBudget> budget)
        : limits_(limits), budget_(std::move(budget)) {}
    // What it still holds goes back to the budget.
    ~PendingMirrorWrites();
    PendingMirrorWrites(const PendingMirrorWrites&) = delete;
    PendingMirrorWrites& operator=(const PendingMirrorWrites&) = delete;

    // What a change replaces, as the mirror's write answers it: the stored version unless it is
    // the same one; for a deletion, one not cleared already. Nothing when it is not known.
    static std::optional<files::FileMirror::Snapshot> replacedVersion(
        bool deletion, const std::optional<files::FileMirror::Snapshot>& current, const Stored& stored);
    // The write that leaves the mirror holding what the change found; none when it holds that already.
    static std::optional<Write> writeFor(const std::string& rootDir, const std::string& relativePath, bool deletion,
                                         const std::optional<files::FileMirror::Snapshot>& current,
                                         const Stored& stored);

    Lookup lookup(const std::string& relativePath) const;
    // Keeps the write (its sequence set here) in place of an earlier one of its path. With
    // startWriter no writer runs: the caller starts one, which takes the writes until next()
    // says none is left.
    struct Added {
        bool startWriter = false;
        // Past the limits, for the first time since the writes last caught up: the text says why.
        std::optional<std::string> firstDropped;
    };
    Added add(Write write);
    // The oldest write waiting, or none (the writer ends; the catch-up is then kept for report()).
    std::optional<Write> next();
    // The same for up to `most` of the oldest, in order: none ends the writer as above.
    std::vector<Write> nextBatch(std::size_t most);
    // The write was stored (or the mirror refused it for good: notStored).
    void stored(const Write& write);
    void notStored(const Write& write, const std::string& why);
    // A write did not answer: it stays first in line. True the first time in a spell.
    bool unanswered(const std::string& why);
    // Once next() found none: how the last spell ended, and then nothing until another.
    std::optional<CatchUp> report();

    // One read of the mirror at a time: a reader still stuck in one (past its bound) makes the
    // next lookups answer without the mirror. True when the read may begin.
    bool beginRead();
    void endRead();
    // True the first time in a spell of reads that did not answer; a read that answers ends the spell.
    bool readUnanswered();
    void readAnswered();

    // At the root's teardown: nothing more is taken or stored.
    void end();
    bool ended() const;

    static std::size_t costOf(const Write& write);
    static std::size_t costOf(const files::FileMirror::Snapshot& version);

private:
    void removeLocked(std::map<std::string, std::uint64_t>::iterator byPath);
    void dropLocked(const Write& write, const std::string& why);

    const Limits limits_;
    const std::shared_ptr<HeldWritesBudget> budget_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Write> bySequence_;
    std::map<std::string, std::uint64_t> byPath_;
    std::uint64_t nextSequence_ = 1;
    std::size_t bytes_ = 0;
    bool writing_ = false;
    bool lost_ = false;
    bool ended_ = false;
    CatchUp spell_;
    std::optional<CatchUp> finished_;
    bool reading_ = false;
    bool readSpell_ = false;
};

}  // namespace tamzil::watchers

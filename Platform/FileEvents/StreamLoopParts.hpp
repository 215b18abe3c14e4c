// The parts of a file event stream that live in its loop's and its walk pool's services, let go while those stand.
#pragma once

#include "Platform/SystemFacts/LoopEndWatch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tamzil::platform {

// A stream's strand, descriptor and merge window live in its loop's services; its walk strand in
// those of its walk pool. The stream itself may be let go last anywhere: on the pool after the
// loop ended, or in the loop's end after the pool ended. So these parts are kept here, each side
// watched by its own context's end: when one ends, its side is dropped on the ending thread while
// its services still exist, and a stream let go earlier drops both while they stand. Work on
// other threads reaches them only through post, which refuses once a side has gone (nothing of
// the stream runs any more then).
class StreamLoopParts final {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    struct LoopSide {
        explicit LoopSide(const boost::asio::any_io_executor& loop)
            : strand(boost::asio::make_strand(loop)), descriptor(strand), window(strand) {}
        Strand strand;  // the descriptor, the merge window, the callbacks
        boost::asio::posix::stream_descriptor descriptor;
        boost::asio::steady_timer window;
    };
    struct WalkSide {
        explicit WalkSide(const boost::asio::any_io_executor& walkExecutor)
            : lanes(walkExecutor), walks(boost::asio::make_strand(walkExecutor)) {}
        boost::asio::any_io_executor lanes;  // the start's walk lanes
        Strand walks;                        // later walks one at a time, in the order the events asked
    };

    // Watched by both ends from the start.
    static std::shared_ptr<StreamLoopParts> of(const boost::asio::any_io_executor& loop,
                                               const boost::asio::any_io_executor& walkExecutor) {
        auto parts = std::shared_ptr<StreamLoopParts>(new StreamLoopParts(loop, walkExecutor));
        platform::LoopEndWatch::of(loop).add(std::shared_ptr<platform::LoopEndListener>(parts, &parts->loopEnd_));
        platform::LoopEndWatch::of(walkExecutor).add(std::shared_ptr<platform::LoopEndListener>(parts, &parts->walkEnd_));
        return parts;
    }

    ~StreamLoopParts() {
        if (releasedDescriptor_ >= 0) ::close(releasedDescriptor_);
    }

    // On the loop's strand (and at the start, before any work is posted): there until the loop ends.
    LoopSide& onLoop() { return *loop_; }

    // Any thread: false once the side has gone. Under the lock, so its context cannot end midway.
    template <class Work>
    bool postToStrand(Work&& work) {
        std::lock_guard guard(lock_);
        if (!loop_ || !walk_) return false;
        boost::asio::post(loop_->strand, std::forward<Work>(work));
        return true;
    }
    template <class Work>
    bool postToWalks(Work&& work) {
        std::lock_guard guard(lock_);
        if (!loop_ || !walk_) return false;
        boost::asio::post(walk_->walks, std::forward<Work>(work));
        return true;
    }
    template <class Work>
    bool postToWalkLane(Work&& work) {
        std::lock_guard guard(lock_);
        if (!loop_ || !walk_) return false;
        boost::asio::post(walk_->lanes, std::forward<Work>(work));
        return true;
    }

    // The stream was let go (any thread): what is left goes now, while its contexts stand. Nothing
    // of the stream is queued any more, so no handler goes with it.
    void letGo() {
        std::lock_guard guard(lock_);
        loop_.reset();
        walk_.reset();
    }

private:
    struct SideEnd final : platform::LoopEndListener {
        SideEnd(StreamLoopParts& owner, bool loop) : owner(owner), loop(loop) {}
        void loopEnded() override { loop ? owner.loopEnded() : owner.walksEnded(); }
        StreamLoopParts& owner;
        bool loop;
    };

    StreamLoopParts(const boost::asio::any_io_executor& loop, const boost::asio::any_io_executor& walkExecutor)
        : loop_(std::make_unique<LoopSide>(loop)), walk_(std::make_unique<WalkSide>(walkExecutor)) {}

    // On the thread that ends the loop, its services still there; dropped past the lock, as a
    // handler dropped with them may let go of the stream. The descriptor is let go of without
    // closing it: a walk may still be making a watch on it; it closes with these parts.
    void loopEnded() {
        std::unique_ptr<LoopSide> side;
        std::lock_guard guard(lock_);
        if (!loop_) return;
        side = std::move(loop_);
        if (side->descriptor.is_open()) releasedDescriptor_ = side->descriptor.release();
    }
    void walksEnded() {
        std::unique_ptr<WalkSide> side;
        std::lock_guard guard(lock_);
        side = std::move(walk_);
    }

    std::mutex lock_;
    std::unique_ptr<LoopSide> loop_;
    std::unique_ptr<WalkSide> walk_;
    int releasedDescriptor_ = -1;
    SideEnd loopEnd_{*this, true};
    SideEnd walkEnd_{*this, false};
};

}  // namespace tamzil::platform

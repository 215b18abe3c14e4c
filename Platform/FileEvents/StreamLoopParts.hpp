// The parts of a file event stream that belong to its loop, let go on that loop while it stands.
#pragma once

#include "TamzilBus/LoopEndWatch.hpp"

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

// A stream's strand, descriptor and merge window live in its loop's services, and so may its
// walk executor; the stream itself may be let go last on a pool thread, after that loop has
// ended. So these parts are kept here: when the loop begins to end they are dropped on its
// thread while its services still exist, and a stream let go earlier hands them back to the
// loop to be dropped there. Work on other threads reaches the strands only through post, which
// refuses once the loop has begun to end (nothing of the stream runs any more then).
class StreamLoopParts final : public bus::LoopEndListener {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    struct Parts {
        Parts(const boost::asio::any_io_executor& loop, const boost::asio::any_io_executor& walkExecutor)
            : loop(loop), strand(boost::asio::make_strand(loop)), walkExecutor(walkExecutor),
              walks(boost::asio::make_strand(walkExecutor)), descriptor(strand), window(strand) {}
        boost::asio::any_io_executor loop;
        Strand strand;                             // the descriptor, the merge window, the callbacks
        boost::asio::any_io_executor walkExecutor;  // the start's walk lanes
        Strand walks;                              // later walks one at a time, in the order the events asked
        boost::asio::posix::stream_descriptor descriptor;
        boost::asio::steady_timer window;
    };

    // Watched by the loop's end from the start.
    static std::shared_ptr<StreamLoopParts> of(const boost::asio::any_io_executor& loop,
                                               const boost::asio::any_io_executor& walkExecutor) {
        auto parts = std::shared_ptr<StreamLoopParts>(new StreamLoopParts(loop, walkExecutor));
        bus::LoopEndWatch::of(loop).add(parts);
        return parts;
    }

    ~StreamLoopParts() override {
        if (releasedDescriptor_ >= 0) ::close(releasedDescriptor_);
    }

    // On the loop's strand (and at the start, before any work is posted): there until the loop ends.
    Parts& onLoop() { return *parts_; }

    // Any thread: false once the loop has begun to end. Under the lock, so the loop cannot end midway.
    template <class Work>
    bool post(Strand Parts::*where, Work&& work) {
        std::lock_guard guard(lock_);
        if (!parts_) return false;
        boost::asio::post((*parts_).*where, std::forward<Work>(work));
        return true;
    }
    template <class Work>
    bool postToWalkLane(Work&& work) {
        std::lock_guard guard(lock_);
        if (!parts_) return false;
        boost::asio::post(parts_->walkExecutor, std::forward<Work>(work));
        return true;
    }

    // The stream was let go (any thread): its parts go to the loop to be dropped there, or
    // with its queue should the loop end first.
    void handBack() {
        std::lock_guard guard(lock_);
        if (!parts_) return;
        const auto loop = parts_->loop;
        boost::asio::post(loop, [parts = std::move(parts_)] {});
    }

    // On the thread that ends the loop, its services still there. The descriptor is let go of
    // without closing it: a walk may still be making a watch on it; it closes with these parts.
    void loopEnded() override {
        std::unique_ptr<Parts> parts;
        {
            std::lock_guard guard(lock_);
            if (!parts_) return;
            parts = std::move(parts_);
            if (parts->descriptor.is_open()) releasedDescriptor_ = parts->descriptor.release();
        }
    }

private:
    StreamLoopParts(const boost::asio::any_io_executor& loop, const boost::asio::any_io_executor& walkExecutor)
        : parts_(std::make_unique<Parts>(loop, walkExecutor)) {}

    std::mutex lock_;
    std::unique_ptr<Parts> parts_;
    int releasedDescriptor_ = -1;
};

}  // namespace tamzil::platform

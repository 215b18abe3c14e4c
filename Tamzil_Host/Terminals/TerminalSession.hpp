// One PTY terminal session's record: its shell, replay tail, pending output, offsets and bound stream subjects.
#pragma once

#include "Platform/Files/UniqueDescriptor.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "tamzil/v1/common.pb.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

// A device's live output subscription: the subject and the user it is published for.
struct TerminalStreamBinding {
    std::string subject;
    std::string userId;
};

// The device a terminal call comes from, whose trust what it is granted asks.
struct TerminalCaller {
    std::string userId;
    std::string deviceId;
};

// Every mutable field is guarded by the registry's lock, except the I/O
// objects, which only the session's strand touches.
struct TerminalSession {
    static constexpr std::size_t readSize = 8'192;
    static constexpr std::size_t replayTailLimit = 102'400;
    static constexpr std::size_t pendingLimit = 262'144;

    TerminalSession(boost::asio::any_io_executor executor, int masterFd, int pidFd)
        : strand(boost::asio::make_strand(executor)), master(strand, masterFd), shellExit(strand) {
        if (pidFd >= 0) shellExit.assign(pidFd);
    }

    std::string sessionId;
    pid_t pid = -1;
    std::string shell;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::string cwd;
    std::int64_t createdAt = 0;
    int masterFd = -1;
    v1::Workspace workspace;
    std::string ownerRoom;
    // The user whose phone (or whose managed service) started the shell; empty when nobody was signed in.
    std::string ownerUserId;
    std::string name;
    bool isShuttingDown = false;
    std::string outputBuffer;
    std::string outputPending;
    bool sending = false;
    std::int64_t totalBytesRead = 0;
    std::int64_t pendingStartOffset = 0;
    std::map<std::string, TerminalStreamBinding> streamSubjectsByOwnerRoom;
    std::int64_t droppedBytes = 0;
    std::chrono::steady_clock::time_point lastDropLogAt = std::chrono::steady_clock::time_point::min();
    std::string rcDir;
    std::shared_ptr<platform::UniqueDescriptor> rcHold;  // the lock that tells a later host rcDir is in use
    std::shared_ptr<SleepAssertion::Token> sleepToken;
    // The end has been reported: exit report handed to the bus (or nobody to tell), sleep hold released.
    bool endReported = false;

    // Owned by the session's strand.
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::posix::stream_descriptor master;
    boost::asio::posix::stream_descriptor shellExit;  // the shell's pidfd: readable once it has ended
    bool finishing = false;
    // Held while the master descriptor is written to, resized or closed, so that
    // a closed number is never reused under a writer.
    std::mutex descriptorMutex;
    std::uint64_t sequence = 0;  // creation order, for equal creation times
};

}  // namespace tamzil::host

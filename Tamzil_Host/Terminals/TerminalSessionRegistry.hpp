// The process-wide store of PTY terminal sessions: start, output stream with offsets, end, look-ups and list changes.
#pragma once

#include "Tamzil_Host/BusDispatch/BusPublishing.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Terminals/ShellStartup.hpp"
#include "Tamzil_Host/Terminals/TerminalListAudience.hpp"
#include "Tamzil_Host/Terminals/TerminalSession.hpp"
#include "tamzil/v1/terminal/terminal.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

class TerminalSessionRegistry : public std::enable_shared_from_this<TerminalSessionRegistry> {
public:
    static constexpr const char* sleepReason = "terminal session";
    static constexpr const char* defaultShell = "/bin/zsh";
    static constexpr const char* listChangeItem = "terminal.change";
    // The pairing gate's refusal of a device it does not trust, given to a grant asked by a
    // device whose trust ended meanwhile (PERMISSION).
    static constexpr const char* untrustedDeviceText = "this device is not paired with this Mac";
    static constexpr int reapTries = 300;
    static constexpr std::chrono::milliseconds reapPause{10};
    static constexpr int sendingWaitPauses = 200;
    static constexpr std::chrono::seconds overflowLogInterval{5};
    // Reaping (3 s) and the running chunk (2 s) bound a session's end; one second more for the rest.
    static constexpr std::chrono::milliseconds endReportWait{6'000};

    // What the registry asks of the managed-service records.
    struct Hooks {
        // Called with the registry's lock held; must not call back into the registry.
        std::function<std::optional<std::string>(const std::string& sessionId)> managedIdForSession;
        std::function<void(const std::string& sessionId)> sessionExited;
    };

    struct Dependencies {
        boost::asio::any_io_executor executor;
        std::shared_ptr<BusPublishing> publishing;
        SleepAssertion& sleepAssertion;
        RemoteLogger& logger;
        TerminalListAudience audience;
        ShellStartupFiles startupFiles;
        Hooks hooks;
        // Where a list change's workspace check (a stat) runs within its bound; one of its own when none is given.
        std::shared_ptr<DiskWorkRunner> diskWork;
    };

    // The shell a session starts with its start-up plan, made before the session.
    struct PreparedShell {
        std::string shell;
        ShellStartup startup;
    };

    struct Attachment {
        std::string replayTail;
        std::int64_t offsetSnapshot = 0;
    };

    static std::shared_ptr<TerminalSessionRegistry> make(Dependencies dependencies);
    virtual ~TerminalSessionRegistry();

    // Starts the shell (SHELL, else /bin/zsh) on a new PTY in the directory and
    // returns the session id. The session belongs to the owner user, by default
    // the one signed in now. Throws BrokerError "forkpty failed: ..." (internalError). A caller
    // device not trusted, before the shell starts or once its binding is stored, is refused
    // (untrustedDeviceText) and keeps no session nor binding.
    std::string create(const std::string& directory, std::int32_t cols, std::int32_t rows, const v1::Workspace& workspace,
                       const std::string& ownerRoom, const std::string& name,
                       std::optional<TerminalStreamBinding> stream, std::optional<std::string> ownerUserId = std::nullopt,
                       const std::optional<TerminalCaller>& caller = std::nullopt);
    // As above, with the shell prepared by prepareShell; a plan not used is removed off the caller's thread.
    std::string create(PreparedShell prepared, const std::string& directory, std::int32_t cols, std::int32_t rows,
                       const v1::Workspace& workspace, const std::string& ownerRoom, const std::string& name,
                       std::optional<TerminalStreamBinding> stream, std::optional<std::string> ownerUserId = std::nullopt,
                       const std::optional<TerminalCaller>& caller = std::nullopt);
    // The shell (SHELL, else /bin/zsh) and its start-up files, made on the disk-work runner within
    // the step's bound: past it the caller gets UNAVAILABLE naming the temporary folder. The
    // create above without it makes them on the calling thread, so never on an I/O thread.
    boost::asio::awaitable<PreparedShell> prepareShell(WorkStartBy startBy = std::nullopt);

    std::optional<v1::terminal::Session> snapshot(const std::string& sessionId) const;
    // These throw BrokerError "session not found: <id>" (notFound) for an unknown or ending session.
    void resize(const std::string& sessionId, std::int32_t cols, std::int32_t rows);
    void rename(const std::string& sessionId, const std::string& name);
    void input(const std::string& sessionId, const std::string& bytes);
    // A caller device not trusted, before or once its binding is stored, is refused
    // (untrustedDeviceText, PERMISSION) and keeps no binding.
    Attachment attach(const std::string& sessionId, const std::string& ownerRoom, std::optional<TerminalStreamBinding> stream,
                      const std::optional<TerminalCaller>& caller = std::nullopt);
    // The device of the owner room ("user.device") is no longer trusted: no session streams to
    // it any more. The sessions themselves go on for the user's other devices.
    void unbindOwnerRoom(const std::string& ownerRoom);

    std::optional<v1::Workspace> workspaceOf(const std::string& sessionId) const;
    // Sessions in the directory or below it (every session without one), oldest first.
    std::vector<v1::terminal::Session> list(const std::optional<std::string>& directory) const;
    // Ends the session's process tree; false for an unknown id.
    bool close(const std::string& sessionId);
    // At the quit: every session's shell is hung up (SIGHUP to its group) and its tree ended.
    void closeAll();
    // A user's bus session is about to serve: every session of another user (or of
    // nobody) is closed at once, before the first suspension; the awaitable completes
    // when their ends are reported, or after endReportWait.
    boost::asio::awaitable<void> closeOtherUsersSessions(const std::string& userId);
    // Tells the watching devices, the user's trusted devices and the workspace
    // subject; delivery continues after the call has returned.
    void publishChange(const v1::Workspace& workspace);

protected:
    explicit TerminalSessionRegistry(Dependencies dependencies);
    // The descriptor that tells of the shell's end: its pidfd (a test's own registry hands in one
    // that reads ready before the end).
    virtual int openShellEnd(pid_t pid);

private:
    using SessionPtr = std::shared_ptr<TerminalSession>;
    using Bindings = std::vector<TerminalStreamBinding>;

    SessionPtr liveSession(const std::string& sessionId) const;  // lock held
    v1::terminal::Session sessionEntry(const TerminalSession& session) const;  // lock held
    static Bindings bindingsOf(const TerminalSession& session);  // lock held
    void shutDown(const SessionPtr& session);
    // Outside the registry's lock: the trust look-up may wait on the trusted list's own.
    bool trusted(const std::optional<TerminalCaller>& caller) const;
    void requireTrusted(const std::optional<TerminalCaller>& caller) const;

    void startReading(const SessionPtr& session);
    static boost::asio::awaitable<void> readLoop(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session);
    static boost::asio::awaitable<void> watchShell(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session);
    void drainAvailable(const SessionPtr& session);
    void endSession(const SessionPtr& session);
    void handleOutput(const SessionPtr& session, std::string_view bytes);
    void pumpOutput(const SessionPtr& session);
    // The chunk in publication has been handed over: the next may start.
    void chunkLeft(const SessionPtr& session);
    static boost::asio::awaitable<void> publishChunk(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session,
                                                     std::string chunk, std::int64_t offset, Bindings bindings);
    static boost::asio::awaitable<void> finishSession(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session);
    static boost::asio::awaitable<void> publishExit(std::weak_ptr<TerminalSessionRegistry> self, SessionPtr session,
                                                    Bindings bindings, int exitCode, std::string signalText);
    static boost::asio::awaitable<void> announceChange(std::weak_ptr<TerminalSessionRegistry> self, v1::Workspace workspace,
                                                       std::vector<std::string> devices);
    static boost::asio::awaitable<void> deliverChange(std::weak_ptr<TerminalSessionRegistry> self, v1::Workspace workspace,
                                                      std::vector<std::string> devices, std::string payload);
    void removeRcDir(TerminalSession& session);
    // On the disk-work runner: the folder goes before its hold ends, so a sweep never sees it unheld.
    void removeRcDirectoryOffLoop(std::string directory, std::shared_ptr<platform::UniqueDescriptor> hold);
    static boost::asio::awaitable<void> removeOnRunner(std::shared_ptr<DiskWorkRunner> runner, RemoteLogger& logger,
                                                       std::string directory,
                                                       std::shared_ptr<platform::UniqueDescriptor> hold);
    static std::string sessionShell();
    void markEndReported(TerminalSession& session);
    std::vector<SessionPtr> takeOtherUsersSessions(const std::string& userId);
    bool endsReported(const std::vector<SessionPtr>& sessions) const;
    static boost::asio::awaitable<void> awaitEndReports(std::shared_ptr<TerminalSessionRegistry> self,
                                                        std::vector<SessionPtr> sessions);

    Dependencies dependencies_;
    mutable std::mutex lock_;
    std::map<std::string, SessionPtr> entries_;
    std::uint64_t nextSequence_ = 0;
};

}  // namespace tamzil::host

// Command runs through a real login zsh: outputs, exit codes, time-outs, started runs, whole-group cancels and the descriptors they hold.
#include "Platform/Text/UnicodeText.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/ChildStart.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/support/ChildrenBeforeExec.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HungFolderAnswer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/LiveHeap.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tamzil;
using namespace std::chrono_literals;

class ExecFamily : public ::testing::Test {
protected:
    ExecFamily() {
        ::setenv("HOME", home.path().c_str(), 1);
        std::ofstream(home.path() / ".zshrc") << "";
        root = std::filesystem::canonical(folder.path()).string();
        service = std::make_shared<host::ExecService>(registry, [this](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
        });
    }
    ~ExecFamily() override { ioThread.reset(); }

    v1::exec::RunResponse run(const std::string& command, std::int32_t timeoutMs = 0, const std::string& cwd = "") {
        v1::exec::RunRequest request;
        request.mutable_workspace()->set_cwd(root);
        request.set_command(command);
        request.set_timeout_ms(timeoutMs);
        request.set_cwd(cwd);
        return io.run(service->run(request), 20s);
    }

    std::string start(const std::string& command, std::int32_t timeoutMs = 0) {
        v1::exec::StartRequest request;
        request.mutable_workspace()->set_cwd(root);
        request.set_command(command);
        request.set_timeout_ms(timeoutMs);
        return io.run(service->start(request), 20s).run_id();
    }

    // Waits for a line that begins with the text.
    bool waitForLine(const std::string& line, std::chrono::milliseconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard guard(mutex);
                for (const auto& seen : lines)
                    if (seen.rfind(line, 0) == 0) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    tamzil::testing::TemporaryDirectory home;
    tamzil::testing::TemporaryDirectory folder;
    std::string root;
    std::unique_ptr<tamzil::testing::IoThread> ioThread = std::make_unique<tamzil::testing::IoThread>();
    tamzil::testing::IoThread& io = *ioThread;
    std::shared_ptr<host::ExecRunRegistry> registry = host::ExecRunRegistry::make(io.executor());
    std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<host::ExecService> service;
};

TEST_F(ExecFamily, RunAnswersBothStreamsAndTheExitStatus) {
    const auto both = run("echo a; echo b >&2");
    EXPECT_EQ(both.stdout(), "a\n");
    EXPECT_EQ(both.stderr(), "b\n");
    EXPECT_EQ(both.output(), "a\nb\n");
    EXPECT_EQ(both.exit_code(), 0);
    EXPECT_EQ(both.command(), "echo a; echo b >&2");
    EXPECT_EQ(run("exit 3").exit_code(), 3);
    EXPECT_EQ(run("kill -9 $$").exit_code(), 9);
    EXPECT_EQ(run("pwd").stdout(), root + "\n");
    std::filesystem::create_directories(root + "/src");
    EXPECT_EQ(run("pwd", 0, " src ").stdout(), root + "/src\n");
    try {
        run("pwd", 0, "../x");
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "cwd escapes workspace root");
    }
}

TEST_F(ExecFamily, RunTimesOutAndABackgroundChildCannotHoldTheAnswer) {
    try {
        run("sleep 5", 300);
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "command timed out");
        EXPECT_EQ(error.code(), bus::BusErrorCode::timeout);
    }
    const auto answer = run("echo $$; sleep 999 & echo hi");
    const auto newline = answer.stdout().find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(answer.stdout().substr(newline + 1), "hi\n");
    // Answered while the background child still held the pipes.
    EXPECT_EQ(::kill(-std::stoi(answer.stdout().substr(0, newline)), 0), 0);
    ::kill(-std::stoi(answer.stdout().substr(0, newline)), SIGKILL);
}

TEST_F(ExecFamily, StartedRunsEndByThemselvesByCancelAndByTimeOut) {
    const auto done = start("true");
    EXPECT_EQ(done.size(), 36u);
    EXPECT_EQ(done.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << done;
    EXPECT_TRUE(waitForLine("[ExecService] run " + done + " exited code=0"));

    const auto pidFile = root + "/group";
    const auto long1 = start("echo $$ > group; sleep 30 & sleep 31; wait");
    EXPECT_NE(long1, done);
    pid_t group = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (group == 0 && std::chrono::steady_clock::now() < end) {
        std::ifstream file(pidFile);
        file >> group;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(group, 1);
    EXPECT_TRUE(registry->cancel(long1));
    EXPECT_FALSE(registry->cancel(long1));
    // The shell may outlive its children's SIGTERM and end with their status.
    EXPECT_TRUE(waitForLine("[ExecService] run " + long1 + " exited code="));
    const auto gone = std::chrono::steady_clock::now() + 30s;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(-group, 0), 0) << "the whole process group ended";

    const auto quick = start("sleep 30", 1);
    EXPECT_TRUE(waitForLine("[ExecService] run " + quick + " exited code=-1"));
    EXPECT_FALSE(registry->isRegistered(quick));

    const auto& table = service->methodTable();
    v1::exec::CancelRequest unknown;
    unknown.set_run_id("NO-SUCH-RUN");
    EXPECT_TRUE(io.run(table.at("cancel")(unknown.SerializeAsString(), {}, "u")).payload.empty());
    EXPECT_TRUE(io.run(table.at("cancel")("", {}, "u")).payload.empty());
}

// A start naming a folder whose stat hangs leaves the loop that received it free for other
// calls, and is answered at the check's bound with the folder's path; nothing is started.
TEST_F(ExecFamily, AStartNamingAHungFolderLeavesItsLoopFreeAndIsAnsweredWithThePath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "hung");
    const std::string hung = std::filesystem::canonical(disk.root()).string() + "/hung";
    platform::TimerClock::Hold clock;
    disk.hang("getattr", "/hung");
    v1::exec::StartRequest request;
    request.mutable_workspace()->set_cwd(hung);
    request.set_command("touch started");
    auto answer = boost::asio::co_spawn(io.executor(), service->start(request), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    tamzil::testing::expectAnsweredWithThePathAtTheBound(io, clock, answer, hung, "started");
    disk.release();
    EXPECT_FALSE(std::filesystem::exists(disk.backing() / "hung" / "started"));
}

// A start whose folder passes the workspace check and then does not answer the shell's chdir
// holds only itself: a healthy start on the same loop is answered meanwhile, and the hung one
// at the start's bound, refused with the launch's error and logged as failed; nothing runs.
TEST_F(ExecFamily, AStartWhoseFolderDoesNotAnswerTheShellHoldsOnlyItselfAndIsAnsweredAtItsBound) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "a" / "stuck");
    platform::TimerClock::Hold clock;
    disk.hang("*", "/a/stuck");
    const std::shared_ptr<void> released(nullptr, [&](void*) { disk.release(); });
    v1::exec::StartRequest stuck;
    stuck.mutable_workspace()->set_cwd(std::filesystem::canonical(disk.root()).string());
    stuck.set_cwd("a/stuck");
    stuck.set_command("touch started");
    auto answer = boost::asio::co_spawn(io.executor(), service->start(stuck), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1)) << disk.blocked();
    const auto stuckChildren = tamzil::testing::childrenBeforeTheirExec();
    EXPECT_EQ(stuckChildren.size(), 1u);

    const auto healthy = start("true");
    EXPECT_TRUE(waitForLine("[ExecService] run " + healthy + " exited code=0"));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before its bound";

    clock.advance(host::ChildStart::bound + 1s);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const std::string refused = std::system_error(ETIMEDOUT, std::generic_category(), "cannot start /bin/zsh").what();
    try {
        answer.get();
        ADD_FAILURE() << "started";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), refused);
        EXPECT_EQ(error.code(), bus::BusErrorCode::internalError);
    }
    EXPECT_TRUE(waitForLine("[ExecService] run "));
    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.ends_with(" failed: " + refused);
        }));
    }
    // Its SIGKILL takes effect once the disk lets it go, and the loop reaps it then.
    disk.release();
    for (const pid_t child : stuckChildren) EXPECT_TRUE(tamzil::testing::eventually([&] { return tamzil::testing::reaped(child); }));
    EXPECT_FALSE(std::filesystem::exists(disk.backing() / "a" / "stuck" / "started"));
}

TEST_F(ExecFamily, ACancelledRunStartsNoFurtherCommand) {
    // The interactive shell ignores SIGTERM: were only its children ended, it would go on to the touch.
    const auto id = start("touch started; sleep 30; touch marker");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(root + "/started") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(root + "/started"));
    EXPECT_TRUE(registry->cancel(id));
    // The line comes once the shell is gone: nothing can start the touch after it.
    EXPECT_TRUE(waitForLine("[ExecService] run " + id + " exited code="));
    {
        std::lock_guard guard(mutex);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[ExecService] run " + id + " exited code=-1"), lines.end());
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/marker"));
}

// A socket and a pipe of the test made without close-on-exec, as libnats makes its bus socket;
// their kernel names ("socket:[…]", "pipe:[…]") as a child would list them.
struct ExecTestsLeakableDescriptors {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe[2] = {-1, -1};
    ExecTestsLeakableDescriptors() { EXPECT_EQ(::pipe(pipe), 0); }
    ~ExecTestsLeakableDescriptors() {
        for (const int fd : {socket, pipe[0], pipe[1]})
            if (fd >= 0) ::close(fd);
    }
    static std::string kernelName(const char* kind, int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return "unknown";
        return std::string(kind) + ":[" + std::to_string(status.st_ino) + "]";
    }
    std::vector<std::string> names() const { return {kernelName("socket", socket), kernelName("pipe", pipe[0])}; }
};

TEST_F(ExecFamily, RunsAndStartedRunsHoldNoDescriptorOfTheHost) {
    ExecTestsLeakableDescriptors host;
    ASSERT_GE(host.socket, 0);
    const std::string listing = "ls -l /proc/$$/fd";
    const auto started = start(listing + " > fds");
    ASSERT_TRUE(waitForLine("[ExecService] run " + started + " exited code=0"));
    std::ifstream file(root + "/fds");
    const std::string startedListing{std::istreambuf_iterator<char>(file), {}};
    for (const auto& [form, descriptors] : {std::pair<std::string, std::string>{"exec.run", run(listing).stdout()},
                                            std::pair<std::string, std::string>{"exec.start", startedListing}}) {
        EXPECT_NE(descriptors.find(" 0 -> "), std::string::npos) << form << " listed nothing:\n" << descriptors;
        for (const auto& name : host.names())
            EXPECT_EQ(descriptors.find(name), std::string::npos) << form << " holds the host's " << name << ":\n" << descriptors;
    }
}

TEST(ExecLimits, StartTimeLimitsAreHeldToTenMinutes) {
    for (const auto& [requested, expected] : std::vector<std::pair<int, int>>{
             {0, 600'000}, {-5, 600'000}, {600'000, 600'000}, {700'000, 600'000}, {599'999, 599'999}, {1, 1}})
        EXPECT_EQ(host::ExecService::startTimeoutMs(requested), expected) << requested;
}

TEST(ExecLimits, RunTimeLimitsAreHeldToTenMinutes) {
    for (const auto& [requested, expected] : std::vector<std::pair<int, int>>{
             {0, 30'000}, {-1, 30'000}, {1, 1}, {120'000, 120'000}, {600'000, 600'000}, {3'600'000, 600'000}, {INT32_MAX, 600'000}})
        EXPECT_EQ(host::ExecService::runTimeoutMs(requested), expected) << requested;
}

// The highest live heap seen while it is running, sampled on a thread of its own.
class ExecTestsHeapWatch {
public:
    ExecTestsHeapWatch() : baseline_(tamzil::testing::liveHeapBytes()), sampler_([this] { sample(); }) {}
    ~ExecTestsHeapWatch() { stop(); }
    // The growth over the heap at the start, at its highest.
    std::size_t stop() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sampler_.joinable()) sampler_.join();
        return highest_ > baseline_ ? highest_ - baseline_ : 0;
    }

private:
    void sample() {
        std::unique_lock guard(mutex_);
        while (!stopping_) {
            highest_ = std::max(highest_, tamzil::testing::liveHeapBytes());
            wake_.wait_for(guard, 2ms);
        }
    }

    std::size_t baseline_;
    std::size_t highest_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread sampler_;
};

// Outputs far past a reply are cut to their first bytes at a character's end, and the rest is read and dropped.
TEST_F(ExecFamily, RunKeepsTheFirstBytesOfLargeOutputsWithinOneReply) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Two outputs of 64 MiB of four-byte characters, shifted by one and two bytes so that at least one cut falls inside one.
    const std::string command = "printf a; yes " + emoji + " | tr -d '\\n' | head -c 67108864; { printf ab; yes " + emoji +
                                " | tr -d '\\n' | head -c 67108864; } >&2";
    const std::size_t limit = host::ExecService::runOutputLimit(command.size());
    ExecTestsHeapWatch heap;
    const auto answer = run(command);
    const auto growth = heap.stop();
    EXPECT_EQ(answer.exit_code(), 0);
    // The cut is said at the end of stderr, after what it kept.
    const std::string said = "\n" + host::ExecService::replyCutText("stdout and stderr each", limit) + "\n";
    ASSERT_TRUE(answer.stderr().ends_with(said)) << answer.stderr().substr(answer.stderr().size() - std::min<std::size_t>(200, answer.stderr().size()));
    const std::string keptStderr = answer.stderr().substr(0, answer.stderr().size() - said.size());
    for (const auto& [text, start] : {std::pair{answer.stdout(), "a" + emoji}, std::pair{keptStderr, "ab" + emoji}}) {
        EXPECT_LE(text.size(), limit);
        EXPECT_GT(text.size(), limit - 4);
        EXPECT_EQ(text.rfind(start, 0), 0u);
        EXPECT_TRUE(platform::UnicodeText::isValidUtf8(text));
    }
    EXPECT_EQ(answer.output(), answer.stdout() + answer.stderr());
    EXPECT_LE(answer.ByteSizeLong(), bus::BusRpcServer::replyLimit);
    EXPECT_LT(growth, 32u << 20) << "the dropped bytes were held";
}

// An output of exactly what a reply keeps is answered whole, without a word; one byte more and the
// reply keeps its start and says so at the end of stderr, naming what it kept and of which output.
TEST_F(ExecFamily, AnOutputPastWhatAReplyKeepsIsSaidToBeCut) {
    // The same length for every count below, so that one limit holds for all of them.
    auto commandFor = [](std::size_t stdoutBytes, std::size_t stderrBytes) {
        return "head -c " + std::to_string(stdoutBytes) + " /dev/zero | tr '\\0' a; head -c " + std::to_string(stderrBytes) +
               " /dev/zero | tr '\\0' b >&2";
    };
    const std::size_t limit = host::ExecService::runOutputLimit(commandFor(1'000'000, 1'000'000).size());
    ASSERT_EQ(std::to_string(limit).size(), 7u);
    const auto cut = [limit](const char* outputs) { return host::ExecService::replyCutText(outputs, limit) + "\n"; };
    struct Case {
        const char* name;
        std::size_t stdoutBytes, stderrBytes;
        std::string stdoutAnswered, stderrAnswered;
    };
    const std::vector<Case> cases{
        {"both at the limit", limit, limit, std::string(limit, 'a'), std::string(limit, 'b')},
        {"stdout one past", limit + 1, 1'000'000, std::string(limit, 'a'), std::string(1'000'000, 'b') + "\n" + cut("stdout")},
        {"stderr one past", 1'000'000, limit + 1, std::string(1'000'000, 'a'), std::string(limit, 'b') + "\n" + cut("stderr")},
        {"both past", limit + 1, limit + 1, std::string(limit, 'a'), std::string(limit, 'b') + "\n" + cut("stdout and stderr each")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = commandFor(c.stdoutBytes, c.stderrBytes);
        ASSERT_EQ(host::ExecService::runOutputLimit(command.size()), limit);
        const auto answer = run(command);
        EXPECT_EQ(answer.exit_code(), 0);
        EXPECT_TRUE(answer.stdout() == c.stdoutAnswered) << answer.stdout().size() << " bytes";
        EXPECT_TRUE(answer.stderr() == c.stderrAnswered)
            << answer.stderr().size() << " bytes, ending " << answer.stderr().substr(answer.stderr().size() - std::min<std::size_t>(120, answer.stderr().size()));
        EXPECT_LE(answer.ByteSizeLong(), bus::BusRpcServer::replyLimit);
    }
}

// `yes` runs until its time limit: what it wrote past the kept bytes never stays in the heap.
TEST_F(ExecFamily, AnEndlessOutputEndsAtTheTimeLimitWithASmallHeap) {
    ExecTestsHeapWatch heap;
    try {
        run("yes", 1'500);
        FAIL();
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "command timed out");
    }
    EXPECT_LT(heap.stop(), 32u << 20) << "the dropped bytes were held";
}

// Whether a run's answer is its whole output, or a start of it cut by the waiting calls' budget and said so.
enum class RunOutput { whole, cut, other };
RunOutput outputOf(const v1::exec::RunResponse& reply, std::size_t outputBytes) {
    const std::string cutLine = std::string(host::ExecService::outputCutText) + "\n";
    if (reply.exit_code() != 0) return RunOutput::other;
    const bool saidCut = reply.stderr().ends_with(cutLine);
    if (reply.stdout() == std::string(outputBytes, 'a') && !saidCut) return RunOutput::whole;
    const bool aStart = reply.stdout().size() < outputBytes && reply.stdout() == std::string(reply.stdout().size(), 'a');
    return aStart && saidCut ? RunOutput::cut : RunOutput::other;
}

// Six runs at once whose outputs together pass the waiting calls' byte budget, each holding its
// output until the test lets it end, which it does once a cut has been reported: what they hold
// never passes the budget, a run past it keeps no more output but runs to its end (its last
// step, a marker file, is there) and answers the start it kept, saying it was cut; the others
// answer their whole output, and all is given back at the end.
TEST_F(ExecFamily, RunOutputsAreChargedToTheWaitingBytesBudget) {
    constexpr int runs = 6;
    constexpr std::size_t outputBytes = 400 * 1024;
    auto budget = std::make_shared<bus::WaitingBytesBudget>(1024 * 1024);
    const auto release = home.path() / "release";
    std::vector<std::future<v1::exec::RunResponse>> answers;
    for (int index = 0; index < runs; ++index) {
        const auto marker = home.path() / ("ended-" + std::to_string(index));
        v1::exec::RunRequest request;
        request.mutable_workspace()->set_cwd(root);
        request.set_command("head -c " + std::to_string(outputBytes) + " /dev/zero | tr '\\0' a; while [ ! -e '" +
                            release.string() + "' ]; do sleep 0.05; done; echo ended > '" + marker.string() + "'");
        request.set_timeout_ms(120'000);  // past the test's own deadlines
        answers.push_back(boost::asio::co_spawn(io.executor(), service->run(request, budget), boost::asio::use_future));
    }
    // Together they need more than the budget, and none ends before the release: one is cut.
    ASSERT_TRUE(waitForLine(host::ExecService::outputCutLine));
    std::ofstream(release) << "";
    int whole = 0;
    int cut = 0;
    for (int index = 0; index < runs; ++index) {
        ASSERT_EQ(answers[index].wait_for(30s), std::future_status::ready);
        const auto reply = answers[index].get();
        const RunOutput output = outputOf(reply, outputBytes);
        EXPECT_NE(output, RunOutput::other) << reply.stdout().size() << " bytes, stderr " << reply.stderr();
        whole += output == RunOutput::whole;
        cut += output == RunOutput::cut;
        EXPECT_TRUE(std::filesystem::exists(home.path() / ("ended-" + std::to_string(index)))) << index;
    }
    EXPECT_GE(cut, 1);
    EXPECT_EQ(whole + cut, runs);
    EXPECT_LE(budget->highWaterBytes(), budget->limitBytes());
    EXPECT_GT(budget->highWaterBytes(), outputBytes);
    EXPECT_EQ(budget->heldBytes(), 0u);
}

// A command whose steps each print more and then note how far it got, its output past the
// budget after the first steps: it is not ended there (a retry would repeat what it did) but
// runs every step to its end, and is answered with the start of its output, said to be cut.
TEST_F(ExecFamily, ARunPastTheWaitingBytesBudgetRunsToItsEndAndSaysItsOutputWasCut) {
    constexpr std::size_t stepBytes = 128 * 1024;
    auto budget = std::make_shared<bus::WaitingBytesBudget>(256 * 1024);
    const auto marker = home.path() / "step";
    v1::exec::RunRequest request;
    request.mutable_workspace()->set_cwd(root);
    request.set_command("for i in 1 2 3 4 5 6 7 8; do head -c " + std::to_string(stepBytes) +
                        " /dev/zero | tr '\\0' a; echo $i > '" + marker.string() + "'; done");
    request.set_timeout_ms(120'000);
    const auto reply = io.run(service->run(request, budget), 30s);
    EXPECT_EQ(outputOf(reply, 8 * stepBytes), RunOutput::cut)
        << reply.exit_code() << ", " << reply.stdout().size() << " bytes, stderr " << reply.stderr();
    EXPECT_EQ(reply.output(), reply.stdout() + reply.stderr());
    std::ifstream noted(marker);
    std::string step;
    noted >> step;
    EXPECT_EQ(step, "8");
    EXPECT_TRUE(waitForLine(host::ExecService::outputCutLine));
    EXPECT_EQ(budget->heldBytes(), 0u);
}

}  // namespace

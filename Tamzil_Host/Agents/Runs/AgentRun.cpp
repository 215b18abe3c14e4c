// Standard input writes, output line delivery, standard error keeping and event forwarding of one run.
#include "Tamzil_Host/Agents/Runs/AgentRun.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Runs/AgentStdinWriter.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/StreamedChild.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tamzil::agents {

namespace {

constexpr std::string_view sidecarMarker = "-sidecar]";

// A session id candidate of an event object: "sessionId" when it is text (even
// empty), else "session_id" when it is text.
std::string sessionIdOf(const nlohmann::json& event) {
    if (!event.is_object()) return {};
    if (const auto found = event.find("sessionId"); found != event.end() && found->is_string()) return found->get<std::string>();
    if (const auto found = event.find("session_id"); found != event.end() && found->is_string()) return found->get<std::string>();
    return {};
}

// A cheap test before parsing: events without either key never pay for a parse.
bool mayCarrySessionId(std::string_view payload) {
    return payload.find("ession") != std::string_view::npos;
}

host::RemoteLogger& loggerOr(const std::shared_ptr<host::RemoteLogger>& logger) {
    return logger ? *logger : host::RemoteLogger::shared();
}

}  // namespace

AgentRun::AgentRun(Parts parts)
    : turnId_(std::move(parts.turnId)), kind_(parts.driver->kind()), driver_(std::move(parts.driver)), sink_(std::move(parts.sink)),
      watchLease_(std::move(parts.watchLease)), process_(std::move(parts.process)), engine_(std::move(parts.engine)),
      logger_(std::move(parts.logger)), stdin_(std::move(parts.stdinWriter)),
      stdoutLines_(AgentLineSplitter::defaultLineLimit, [this] { log("warning", overlongLineText, {{"turnId", turnId_}}); }),
      startResult_(std::move(parts.startResult)) {}

AgentRun::~AgentRun() { closeStdin(); }

std::string AgentRun::sessionId() const {
    std::lock_guard guard(sessionMutex_);
    return sessionId_;
}

pid_t AgentRun::pid() const { return process_ ? process_->pid() : -1; }

bool AgentRun::writeStdin(std::string_view bytes) {
    const auto refusal = stdin_ ? stdin_->write(bytes) : std::optional<std::string>(AgentStdinWriter::closedReason);
    if (!refusal) return true;
    if (*refusal == AgentStdinWriter::closedReason)
        log("error", "stdin write dropped — no stdin handle", {{"turnId", turnId_}});
    else
        log("error", "stdin write failed: " + *refusal, {{"turnId", turnId_}});
    return false;
}

bool AgentRun::writeJSONLine(const nlohmann::json& object) {
    std::string line;
    try {
        line = object.dump();
    } catch (const nlohmann::json::exception&) {
        std::vector<std::string> keys;
        if (object.is_object())
            for (const auto& entry : object.items()) keys.push_back(entry.key());
        std::sort(keys.begin(), keys.end());
        log("error", "stdin write dropped — JSON serialization failed", {{"turnId", turnId_}, {"keys", keys}});
        return false;
    }
    line.push_back('\n');
    return writeStdin(line);
}

std::size_t AgentRun::queuedStdinBytes() const { return stdin_ ? stdin_->queuedBytes() : 0; }

bool AgentRun::holdUntilStdinRead(std::function<void()> resume) { return stdin_ && stdin_->awaitDrained(std::move(resume)); }

void AgentRun::emitEvent(std::string payload) {
    if (mayCarrySessionId(payload)) {
        std::lock_guard guard(sessionMutex_);
        if (sessionId_.empty())
            if (const auto event = platform::BoundedJson::parse(payload)) sessionId_ = sessionIdOf(*event);
    }
    sink_->emit(turnId_, std::move(payload));
}

bool AgentRun::outputsOpen() const {
    std::lock_guard guard(outputGateMutex_);
    return outputsOpen_;
}

void AgentRun::holdOutput(std::function<void()> handling) {
    std::lock_guard guard(outputGateMutex_);
    heldOutput_.push_back(std::move(handling));
}

bool AgentRun::holdStdoutUntilStarted(std::function<void()> resume) {
    std::lock_guard guard(outputGateMutex_);
    if (outputsOpen_) return false;
    resumeStdout_ = std::move(resume);
    return true;
}

void AgentRun::openOutputs() {
    if (!process_) return;
    boost::asio::post(process_->executor(), [self = shared_from_this()] { self->releaseHeldOutput(); });
}

// On the process's strand, so no newer output handling can slip in between.
void AgentRun::releaseHeldOutput() {
    std::function<void()> resume;
    for (;;) {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard guard(outputGateMutex_);
            if (heldOutput_.empty()) {
                outputsOpen_ = true;
                resume = std::move(resumeStdout_);
                break;
            }
            held.swap(heldOutput_);
        }
        for (auto& handling : held) handling();
    }
    if (resume) resume();
}

void AgentRun::handleStdoutChunk(std::string_view chunk) {
    const auto self = shared_from_this();
    stdoutLines_.feed(chunk, [&](std::string_view line) { driver_->handleStdoutLine(line, self); });
}

void AgentRun::flushStdout() {
    const auto self = shared_from_this();
    stdoutLines_.flush([&](std::string_view line) { driver_->handleStdoutLine(line, self); });
}

void AgentRun::handleStderrChunk(const std::weak_ptr<AgentRun>& weakRun, std::string_view chunk,
                                 const std::shared_ptr<host::RemoteLogger>& logger) {
    if (!platform::UnicodeText::isValidUtf8(chunk)) return;
    const auto run = weakRun.lock();
    if (run) {
        std::lock_guard guard(run->stderrMutex_);
        run->stderr_.append(chunk);
        if (run->stderr_.size() > stderrKept) run->stderr_.erase(0, run->stderr_.size() - stderrKept);
    }
    if (chunk.find(sidecarMarker) == std::string_view::npos) return;
    AgentLineSplitter lines;
    const auto logSidecarLine = [&](std::string_view line) {
        if (line.find(sidecarMarker) == std::string_view::npos) return;
        loggerOr(logger).log("info", "agent", line, {{"turnId", run ? run->turnId_ : std::string()}});
    };
    lines.feed(chunk, logSidecarLine);
    lines.flush(logSidecarLine);
}

std::string AgentRun::stderrTail() const {
    std::string text;
    {
        std::lock_guard guard(stderrMutex_);
        text = stderr_;
    }
    if (!platform::UnicodeText::isValidUtf8(text)) text = platform::UnicodeText::replacingIllFormedSequences(text);
    std::vector<std::string> lines;
    AgentLineSplitter splitter;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    splitter.feed(text, keep);
    splitter.flush(keep);
    const std::size_t first = lines.size() > exitTailLines ? lines.size() - exitTailLines : 0;
    std::string tail;
    for (std::size_t index = first; index < lines.size(); ++index) {
        if (!tail.empty()) tail += "\n";
        tail += lines[index];
    }
    return tail;
}

std::string AgentRun::stderrText() const {
    std::lock_guard guard(stderrMutex_);
    return stderr_;
}

void AgentRun::terminateProcess(std::chrono::milliseconds killGrace) {
    if (process_ && process_->isAlive()) process_->terminate(killGrace);
}

void AgentRun::log(std::string_view level, std::string_view message, nlohmann::ordered_json metadata) const {
    loggerOr(logger_).log(level, "agent", message, metadata);
}

void AgentRun::closeStdin() {
    if (stdin_) stdin_->close();
}

}  // namespace tamzil::agents

// ScheduleAuthorizations: the approvals of scheduled runs, their checks, and the ordered writes of their file.
#include "Tamzil_Host/Identity/ScheduleAuthorizations.hpp"

#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DamagedFile.hpp"
#include "Platform/Files/DiskWriteWait.hpp"
#include "Platform/Files/ReferenceDate.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Agents/Model/AgentKindNames.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include "tamzil/v1/agent/agent.pb.h"
#include "tamzil/v1/agent/agent_turn.pb.h"

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace tamzil::identity {

namespace {

using nlohmann::json;

const char* const notAuthorized = "schedule is not authorized on this Mac";
const char* const replacedOrRevoked = "schedule authorization was replaced or revoked";
const char* const outsideTime = "schedule run is expired, outside its approved time, or already consumed";
const char* const startMismatch = "scheduled start does not match its approved prompt or workspace";
const char* const settingsMismatch = "scheduled start does not match its approved agent settings";
const char* const pairAgain = "pair this device with the Mac again";
const char* const unreadableApprovals = "stored schedule approvals could not be read; try again";
constexpr const char* scheduleCategory = "schedule-authorizations";

[[noreturn]] void refuseSchedule(const std::string& text) {
    throw bus::BusError::application(text, bus::BusErrorCode::permission);
}

template <class Request>
Request decodeRequest(const std::string& payload) {
    try {
        return proto::decode<Request>(payload);
    } catch (const proto::DecodeError& error) {
        throw bus::BusError::application(std::string("could not decode ") + error.typeName(),
                                         bus::BusErrorCode::invalidArgument);
    }
}

std::string trimmed(const std::string& text) { return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(text)); }

// User-perceived characters (extended grapheme clusters).
std::int64_t characterCount(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return static_cast<std::int64_t>(text.size());
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    iterator->setText(unicode);
    std::int64_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::unique_ptr<icu::TimeZone> knownZone(const std::string& identifier) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

// ICU reads its zone data files the first time a zone is made in the process: made here, on the
// approvals' lane before their first read, so no check on a caller's thread is the first.
void loadZoneData() {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        UErrorCode status = U_ZERO_ERROR;
        const auto zone = knownZone("America/New_York");
        if (zone) icu::GregorianCalendar(zone->clone(), status).get(UCAL_HOUR_OF_DAY, status);
    });
}

struct CalendarFields {
    int year, month, day, hour, minute, weekday;
};

std::optional<CalendarFields> fieldsAt(const icu::TimeZone& zone, double unixSeconds) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone.clone(), status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.setTime(unixSeconds * 1000.0, status);
    CalendarFields fields{calendar.get(UCAL_YEAR, status),        calendar.get(UCAL_MONTH, status),
                          calendar.get(UCAL_DAY_OF_MONTH, status), calendar.get(UCAL_HOUR_OF_DAY, status),
                          calendar.get(UCAL_MINUTE, status),       calendar.get(UCAL_DAY_OF_WEEK, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return fields;
}

template <typename T, typename Check>
bool member(const json& object, const char* key, T& out, Check isType) {
    const auto it = object.find(key);
    if (it == object.end() || !isType(*it)) return false;
    out = it->template get<T>();
    return true;
}

const auto isString = [](const json& v) { return v.is_string(); };
const auto isInteger = [](const json& v) { return v.is_number_integer(); };
const auto isBool = [](const json& v) { return v.is_boolean(); };
const auto isNumber = [](const json& v) { return v.is_number(); };

json encodeApproval(const ScheduleAuthorizations::Approval& approval) {
    json object = {{"id", approval.id},
                   {"userId", approval.userId},
                   {"requesterId", approval.requesterId},
                   {"publicKey", approval.publicKey},
                   {"pairedAt", approval.pairedAt},
                   {"definition", approval.definition.encode()},
                   {"issuedAt", approval.issuedAt - platform::ReferenceDate::unixOffset},
                   {"expiresAt", approval.expiresAt - platform::ReferenceDate::unixOffset},
                   {"revoked", approval.revoked}};
    if (approval.lastRunAt) object["lastRunAt"] = *approval.lastRunAt - platform::ReferenceDate::unixOffset;
    return object;
}

std::optional<ScheduleAuthorizations::Approval> decodeApproval(const json& object) {
    if (!object.is_object()) return std::nullopt;
    ScheduleAuthorizations::Approval approval;
    double issuedAt = 0, expiresAt = 0;
    if (!member(object, "id", approval.id, isString) || !member(object, "userId", approval.userId, isString) ||
        !member(object, "requesterId", approval.requesterId, isString) ||
        !member(object, "publicKey", approval.publicKey, isString) ||
        !member(object, "pairedAt", approval.pairedAt, isInteger) || !member(object, "issuedAt", issuedAt, isNumber) ||
        !member(object, "expiresAt", expiresAt, isNumber) || !member(object, "revoked", approval.revoked, isBool) ||
        !object.contains("definition"))
        return std::nullopt;
    auto definition = ScheduleAuthorizations::Definition::decode(object["definition"]);
    if (!definition) return std::nullopt;
    approval.definition = std::move(*definition);
    const auto issued = platform::ReferenceDate::unixSeconds(issuedAt);
    const auto expires = platform::ReferenceDate::unixSeconds(expiresAt);
    if (!issued || !expires) return std::nullopt;
    approval.issuedAt = *issued;
    approval.expiresAt = *expires;
    const auto lastRun = object.find("lastRunAt");
    if (lastRun != object.end() && !lastRun->is_null()) {
        if (!lastRun->is_number()) return std::nullopt;
        approval.lastRunAt = platform::ReferenceDate::unixSeconds(lastRun->get<double>());
        if (!approval.lastRunAt) return std::nullopt;
    }
    return approval;
}

}  // namespace

// What the lane's work shares with the object, which may go while a write is stuck.
struct ScheduleApprovalsState {
    struct PendingChange {
        std::uint64_t id;
        std::string key;
        ScheduleAuthorizations::Approval approval;
    };
    using Approvals = std::map<std::string, ScheduleAuthorizations::Approval>;

    explicit ScheduleApprovalsState(std::filesystem::path path) : file(std::move(path)) {}

    // Each change as it will be written: the file's approvals with every change before it.
    Approvals withChangesUpTo(std::uint64_t id) const {
        auto next = written;
        for (const auto& change : pending) {
            if (change.id > id) break;
            next[change.key] = change.approval;
        }
        return next;
    }
    void dropLocked(std::uint64_t id) {
        std::erase_if(pending, [id](const PendingChange& change) { return change.id == id; });
        decided = std::make_shared<const Approvals>(withChangesUpTo(nextChange));
    }

    const std::filesystem::path file;
    // Held by the one read of the file; never taken under `mutex`.
    std::mutex loading;
    // Short: over memory only, never across a disk operation.
    std::mutex mutex;
    bool loaded = false;
    Approvals written;                 // as the file holds them
    std::vector<PendingChange> pending;  // decided, in order, not yet written
    std::uint64_t nextChange = 0;
    std::shared_ptr<const Approvals> decided = std::make_shared<const Approvals>();
};

std::optional<ScheduleAuthorizations::Definition> ScheduleAuthorizations::Definition::decode(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Definition d;
    const auto config = object.find("config");
    if (config == object.end() || !config->is_object()) return std::nullopt;
    const bool ok =
        member(object, "title", d.title, isString) && member(object, "prompt", d.prompt, isString) &&
        member(object, "deviceId", d.deviceId, isString) && member(object, "cwd", d.cwd, isString) &&
        member(object, "agent", d.agent, isString) && member(object, "model", d.model, isString) &&
        member(*config, "permissionMode", d.config.permissionMode, isString) &&
        member(*config, "mode", d.config.mode, isString) &&
        member(*config, "reasoningLevel", d.config.reasoningLevel, isString) &&
        member(*config, "fastMode", d.config.fastMode, isBool) &&
        member(*config, "contextWindow", d.config.contextWindow, isString) &&
        member(object, "frequency", d.frequency, isString) && member(object, "hour", d.hour, isInteger) &&
        member(object, "minute", d.minute, isInteger) && member(object, "weekday", d.weekday, isInteger) &&
        member(object, "timezone", d.timezone, isString) && member(object, "enabled", d.enabled, isBool) &&
        member(object, "revision", d.revision, isInteger);
    if (!ok) return std::nullopt;
    return d;
}

json ScheduleAuthorizations::Definition::encode() const {
    return {{"title", title},
            {"prompt", prompt},
            {"deviceId", deviceId},
            {"cwd", cwd},
            {"agent", agent},
            {"model", model},
            {"config",
             {{"permissionMode", config.permissionMode},
              {"mode", config.mode},
              {"reasoningLevel", config.reasoningLevel},
              {"fastMode", config.fastMode},
              {"contextWindow", config.contextWindow}}},
            {"frequency", frequency},
            {"hour", hour},
            {"minute", minute},
            {"weekday", weekday},
            {"timezone", timezone},
            {"enabled", enabled},
            {"revision", revision}};
}

bool ScheduleAuthorizations::Definition::isValidForHost(const std::string& hostDeviceId) const {
    static const std::set<std::string> agents = {"claude", "codex", "cursor", "copilot"};
    static const std::set<std::string> permissionModes = {"approval-required", "auto-accept-edits", "full-access"};
    static const std::set<std::string> modes = {"", "agent", "plan", "ask"};
    static const std::set<std::string> frequencies = {"hourly", "daily", "weekly"};
    return !title.empty() && characterCount(title) <= 120 && !trimmed(prompt).empty() &&
           characterCount(prompt) <= 32'000 && deviceId == hostDeviceId && cwd.starts_with("/") &&
           characterCount(cwd) <= 4096 && agents.contains(agent) && !model.empty() && characterCount(model) <= 256 &&
           permissionModes.contains(config.permissionMode) && modes.contains(config.mode) &&
           characterCount(config.reasoningLevel) <= 128 && characterCount(config.contextWindow) <= 128 &&
           frequencies.contains(frequency) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           weekday >= 1 && weekday <= 7 && knownZone(timezone) != nullptr && revision >= 1;
}

bool ScheduleAuthorizations::Definition::matchesSlot(double instant, std::optional<double> lastRun) const {
    const auto zone = knownZone(timezone);
    if (!zone) return false;
    const auto at = fieldsAt(*zone, instant);
    if (!at || at->minute != minute) return false;
    if (frequency == "hourly") return true;
    if (at->hour != hour) return false;
    if (lastRun) {
        const auto last = fieldsAt(*zone, *lastRun);
        if (last && last->year == at->year && last->month == at->month && last->day == at->day) return false;
    }
    if (frequency == "daily") return true;
    return at->weekday == weekday;
}

std::string ScheduleAuthorizations::approvalKey(const std::string& userId, const std::string& scheduleId) {
    if (userId.empty() || userId.find('/') != std::string::npos || scheduleId.empty() ||
        characterCount(scheduleId) > 256 || scheduleId.find('/') != std::string::npos)
        refuseSchedule("invalid schedule identity");
    return userId + "/" + scheduleId;
}

double ScheduleAuthorizations::now() const {
    const auto time = deps_.clock ? deps_.clock() : std::chrono::system_clock::now();
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

ScheduleAuthorizations::ScheduleAuthorizations(Dependencies dependencies)
    : deps_(std::move(dependencies)), state_(std::make_shared<ScheduleApprovalsState>(deps_.file)) {}

ScheduleAuthorizations::~ScheduleAuthorizations() = default;

std::map<std::string, ScheduleAuthorizations::Approval> ScheduleAuthorizations::storedApprovals() {
    loadApprovals();
    const std::lock_guard lock(state_->mutex);
    return *state_->decided;
}

// The approvals the file holds, or nullopt when it does not decode.
std::optional<std::map<std::string, ScheduleAuthorizations::Approval>> ScheduleAuthorizations::decodeFile(
    const std::string& text) {
    const auto object = platform::BoundedJson::parse(text);
    if (!object || !object->is_object()) return std::nullopt;
    std::map<std::string, Approval> loaded;
    for (const auto& [key, value] : object->items()) {
        auto approval = decodeApproval(value);
        if (!approval) return std::nullopt;
        loaded.emplace(key, std::move(*approval));
    }
    return loaded;
}

// A reader that comes while the file is read waits for it: it cannot answer without it.
void ScheduleAuthorizations::loadApprovals() { readApprovals(*state_, deps_.log); }

void ScheduleAuthorizations::readApprovals(ScheduleApprovalsState& state, const IdentityLog& log) {
    loadZoneData();
    {
        const std::lock_guard lock(state.mutex);
        if (state.loaded) return;
    }
    const std::lock_guard loading(state.loading);
    {
        const std::lock_guard lock(state.mutex);
        if (state.loaded) return;
    }
    const auto loaded = [&state](std::map<std::string, Approval> approvals) {
        const std::lock_guard lock(state.mutex);
        state.written = std::move(approvals);
        state.decided = std::make_shared<const std::map<std::string, Approval>>(state.written);
        state.loaded = true;
    };
    std::error_code error;
    if (!std::filesystem::exists(state.file, error) && !error) {
        loaded({});
        return;
    }
    // A file that cannot be read now stays as it is and is read again next time. A FIFO or a
    // file past the bound in its place is refused, never waited on nor read whole.
    std::string bytes;
    std::string reason = error ? error.message() : "";
    if (!error) {
        try {
            bytes = platform::WorkspaceFileReader::read(state.file.string(), platform::WorkspaceFileReader::manifestLimit).bytes;
        } catch (const std::exception& failure) {
            reason = failure.what();
        }
    }
    if (!reason.empty()) {
        log.system(scheduleCategory, IdentityLog::Type::error, "schedule_authorizations.json not loaded: " + reason);
        throw bus::BusError::application(unreadableApprovals, bus::BusErrorCode::unavailable);
    }
    if (auto decoded = decodeFile(bytes)) {
        loaded(std::move(*decoded));
        return;
    }
    // A damaged file would fail every call for good: it is kept aside and the
    // approvals start afresh, after this call has failed.
    try {
        const auto aside = platform::DamagedFile::moveAside(state.file);
        log.system(scheduleCategory, IdentityLog::Type::error,
                   "schedule_authorizations.json is unreadable; kept as " + aside.string() + ", starting empty");
        loaded({});
    } catch (const std::system_error& failure) {
        log.system(scheduleCategory, IdentityLog::Type::error,
                   std::string("schedule_authorizations.json is unreadable and could not be moved aside: ") +
                       failure.what());
    }
    throw bus::BusError::application(unreadableApprovals, bus::BusErrorCode::unavailable);
}

// The same read on the lane, after the writes before it, awaited within readBound on the
// caller's executor: a file whose disk does not answer holds no thread of the caller's.
boost::asio::awaitable<void> ScheduleAuthorizations::awaitApprovalsRead() {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->loaded) co_return;
    }
    platform::DiskWriteWait wait;
    lane_.post([state = state_, log = deps_.log] { readApprovals(*state, log); }, wait.report());
    if (co_await wait.within(readBound, readBoundTimerName)) co_return;
    deps_.log.system(scheduleCategory, IdentityLog::Type::error,
                     "schedule_authorizations.json not loaded: its read has not ended within " +
                         std::to_string(readBound.count()) + " s: " + state_->file.string());
    throw bus::BusError::application(unreadableApprovals, bus::BusErrorCode::unavailable);
}

// Under the decision lock: the change counts as decided at once, and is written after every
// change decided before it. ended is told how its write went, on the lane.
std::shared_ptr<platform::DiskWriteLane::Ticket> ScheduleAuthorizations::postStore(
    const Approval& approval, const std::string& key, std::uint64_t& id, std::function<void(std::exception_ptr)> ended) {
    id = ++state_->nextChange;
    state_->pending.push_back({id, key, approval});
    state_->decided = std::make_shared<const std::map<std::string, Approval>>(state_->withChangesUpTo(id));
    auto work = [state = state_, id] {
        std::map<std::string, Approval> next;
        {
            const std::lock_guard lock(state->mutex);
            next = state->withChangesUpTo(id);
        }
        json object = json::object();
        for (const auto& [name, value] : next) object[name] = encodeApproval(value);
        try {
            platform::AtomicFile::write(state->file, object.dump(), 0600);
        } catch (...) {
            const std::lock_guard lock(state->mutex);
            state->dropLocked(id);
            throw;
        }
        const std::lock_guard lock(state->mutex);
        for (const auto& change : state->pending)
            if (change.id == id) state->written[change.key] = change.approval;
        state->dropLocked(id);
    };
    return lane_.post(std::move(work), std::move(ended));
}

namespace {

const char* const notStoredText = "schedule approvals could not be stored: ";

}  // namespace

boost::asio::awaitable<void> ScheduleAuthorizations::awaitStored(platform::DiskWriteWait& wait, PostedStore posted) {
    if (co_await wait.within(writeBound, writeBoundTimerName)) co_return;
    refuseUnstored(*posted.ticket, posted.change);
}

// Past the bound: a write not begun is taken back; one under way may still land, and says so.
void ScheduleAuthorizations::refuseUnstored(platform::DiskWriteLane::Ticket& ticket, std::uint64_t change) {
    const std::string within = std::to_string(writeBound.count()) + " s";
    if (ticket.withdraw()) {
        const std::lock_guard lock(state_->mutex);
        state_->dropLocked(change);
        throw bus::BusError::application(std::string(notStoredText) + "an earlier write of " + fileName +
                                             " has not ended within " + within + "; nothing was changed",
                                         bus::BusErrorCode::unavailable);
    }
    throw bus::BusError::application(std::string(notStoredText) + "its write of " + fileName + " has not ended within " +
                                         within + "; the change takes effect only if that write ends",
                                     bus::BusErrorCode::unavailable);
}

boost::asio::awaitable<std::string> ScheduleAuthorizations::authorize(std::string method, std::string payload,
                                                                      bus::BusRequestContext context, std::string userId) {
    const AdmittedCaller caller = admitCaller(method, payload, context, userId);
    co_await awaitApprovalsRead();
    platform::DiskWriteWait wait;
    std::optional<PostedStore> posted;
    std::string reply = decide(method, payload, context, userId, caller, wait, posted);
    if (posted) co_await awaitStored(wait, *posted);
    co_return reply;
}

// The caller's own checks, before any disk work.
ScheduleAuthorizations::AdmittedCaller ScheduleAuthorizations::admitCaller(const std::string& method,
                                                                          const std::string& payload,
                                                                          const bus::BusRequestContext& context,
                                                                          const std::string& userId) const {
    if (context.lane == bus::BusLane::service) refuseSchedule("schedule authorization requires a paired client");
    if (!context.fromDevice || context.fromDevice->empty()) refuseSchedule(pairAgain);
    const std::string device = *context.fromDevice;
    const auto entry = deps_.trustedDevices.entry(device);
    if (!entry || entry->uid != userId) refuseSchedule(pairAgain);
    deps_.enforcer.checkUserLane("agent", method, payload, context, userId);
    const auto current = deps_.trustedDevices.entry(device);
    if (!current || current->publicKey != entry->publicKey || current->pairedAt != entry->pairedAt || current->uid != entry->uid)
        refuseSchedule(pairAgain);
    return {current->publicKey, current->pairedAt.time_since_epoch().count()};
}

// Under the decision lock, over the approvals read: the reply, and the change posted, if any.
std::string ScheduleAuthorizations::decide(const std::string& method, const std::string& payload,
                                           const bus::BusRequestContext& context, const std::string& userId,
                                           const AdmittedCaller& caller, const platform::DiskWriteWait& wait,
                                           std::optional<PostedStore>& posted) {
    const std::string device = *context.fromDevice;
    // Paired again while the approvals were read: the request was verified with another key.
    const auto current = deps_.trustedDevices.entry(device);
    const std::int64_t pairedAt = caller.pairedAt;
    if (!current || current->uid != userId || current->publicKey != caller.publicKey ||
        current->pairedAt.time_since_epoch().count() != pairedAt)
        refuseSchedule(pairAgain);

    const std::lock_guard decision(state_->mutex);
    const auto approvals = state_->decided;
    if (method == "revoke_schedule") {
        const auto request = decodeRequest<v1::agent::RevokeScheduleRequest>(payload);
        const std::string key = approvalKey(userId, request.schedule_id());
        const auto existing = approvals->find(key);
        if (existing != approvals->end()) {
            if (request.revision() < existing->second.definition.revision)
                refuseSchedule("this schedule changed; reopen it before deleting");
            auto revoked = existing->second;
            revoked.revoked = true;
            posted.emplace();
            posted->ticket = postStore(revoked, key, posted->change, wait.report());
        }
        return v1::agent::RevokeScheduleResponse().SerializeAsString();
    }

    const auto request = decodeRequest<v1::agent::AuthorizeScheduleRequest>(payload);
    if (request.definition_json().size() > maxDefinitionBytes) refuseSchedule("schedule definition is too large");
    const auto parsed = platform::BoundedJson::parse(request.definition_json());
    const auto definition = parsed ? Definition::decode(*parsed) : std::nullopt;
    if (!definition || !definition->isValidForHost(deps_.hostDeviceId)) refuseSchedule("invalid schedule definition for this host");
    const std::string key = approvalKey(userId, request.schedule_id());
    const double timeNow = now();

    const auto existing = approvals->find(key);
    const Approval* stored = existing == approvals->end() ? nullptr : &existing->second;
    if (stored && stored->definition.revision >= definition->revision &&
        !(stored->definition == *definition && definition->enabled != stored->revoked))
        refuseSchedule("this schedule changed; reopen it before saving");

    Approval approval;
    if (stored && stored->definition == *definition && stored->expiresAt > timeNow) {
        approval = *stored;
        approval.requesterId = device;
        approval.publicKey = current->publicKey;
        approval.pairedAt = pairedAt;
    } else {
        approval = {platform::SecureRandom::uuidLowercase(), userId, device, current->publicKey, pairedAt, *definition,
                    timeNow, timeNow + approvalLifetimeSeconds, !definition->enabled,
                    stored ? stored->lastRunAt : std::nullopt};
    }
    posted.emplace();
    posted->ticket = postStore(approval, key, posted->change, wait.report());
    v1::agent::AuthorizeScheduleResponse response;
    response.set_authorization_id(approval.id);
    response.set_expires_at_ms(static_cast<std::int64_t>(std::trunc(approval.expiresAt * 1000.0)));
    return response.SerializeAsString();
}

boost::asio::awaitable<void> ScheduleAuthorizations::verifyRun(v1::agent::AgentTurnEnvelope envelope, std::string userId) {
    const std::string key = approvalKey(userId, envelope.start().schedule_run().schedule_id());
    co_await awaitApprovalsRead();
    platform::DiskWriteWait wait;
    PostedStore posted = admitRun(envelope, userId, key, wait);
    co_await awaitStored(wait, std::move(posted));
}

ScheduleAuthorizations::PostedStore ScheduleAuthorizations::admitRun(const v1::agent::AgentTurnEnvelope& envelope,
                                                                     const std::string& userId, const std::string& key,
                                                                     const platform::DiskWriteWait& wait) {
    const auto& run = envelope.start().schedule_run();
    const std::lock_guard decision(state_->mutex);
    const auto approvals = state_->decided;
    const auto found = approvals->find(key);
    if (found == approvals->end()) refuseSchedule(notAuthorized);
    const auto entry = deps_.trustedDevices.entry(found->second.requesterId);
    if (!entry) refuseSchedule(notAuthorized);
    const Approval& approval = found->second;
    if (approval.revoked || !approval.definition.enabled) refuseSchedule(replacedOrRevoked);
    if (approval.definition.deviceId != deps_.hostDeviceId || approval.id != run.authorization_id() ||
        approval.definition.revision != run.revision() || approval.userId != userId || entry->uid != userId ||
        approval.requesterId != entry->deviceId || approval.publicKey != entry->publicKey ||
        approval.pairedAt != entry->pairedAt.time_since_epoch().count())
        refuseSchedule(replacedOrRevoked);

    const double timeNow = now();
    const double scheduled = static_cast<double>(run.scheduled_for_ms()) / 1000.0;
    if (!(approval.expiresAt > timeNow) || scheduled < approval.issuedAt || run.scheduled_for_ms() % 60'000 != 0 ||
        scheduled > timeNow || timeNow - scheduled > 120 || (approval.lastRunAt && !(scheduled > *approval.lastRunAt)) ||
        !approval.definition.matchesSlot(scheduled, approval.lastRunAt))
        refuseSchedule(outsideTime);
    checkStartMatches(envelope, approval.definition);
    auto recorded = approval;
    recorded.lastRunAt = scheduled;
    PostedStore posted;
    posted.ticket = postStore(recorded, key, posted.change, wait.report());
    return posted;
}

void ScheduleAuthorizations::checkStartMatches(const v1::agent::AgentTurnEnvelope& envelope, const Definition& definition) {
    const auto& start = envelope.start();
    const auto& run = start.schedule_run();
    if (envelope.turn_id().empty() || run.chat_id().empty() || agents::agentKindName(envelope.agent()) != definition.agent ||
        start.prompt() != trimmed(definition.prompt) || start.model() != trimmed(definition.model) ||
        (start.has_workspace() ? start.workspace().cwd() : std::string()) != definition.cwd || !start.cwd().empty() ||
        !start.session_id().empty() || start.is_resumed() || start.mcp_servers_size() > 0)
        refuseSchedule(startMismatch);

    const auto parsedOptions = platform::BoundedJson::parse(start.provider_options_json());
    if (!parsedOptions || !parsedOptions->is_object()) refuseSchedule(settingsMismatch);
    const json& options = *parsedOptions;
    static const std::set<std::string> allowed = {"chatId", "assistantMessageId", "userMessageId", "message",
                                                  "chatTitle", "targetDeviceId", "cwd", "scheduleId",
                                                  "permissionMode", "mode", "reasoningLevel", "fastMode",
                                                  "contextWindow", "voiceHandle"};
    for (const auto& [name, value] : options.items())
        if (!allowed.contains(name)) refuseSchedule(settingsMismatch);
    const auto required = [&](const char* name, const std::string& expected) {
        const auto it = options.find(name);
        if (it == options.end() || !it->is_string() || it->get<std::string>() != expected) refuseSchedule(settingsMismatch);
    };
    const auto lenient = [&](const char* name) {
        const auto it = options.find(name);
        return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    required("chatId", run.chat_id());
    required("scheduleId", run.schedule_id());
    required("targetDeviceId", definition.deviceId);
    required("cwd", definition.cwd);
    required("permissionMode", definition.config.permissionMode);
    if (lenient("mode") != definition.config.mode) refuseSchedule(settingsMismatch);
    if (lenient("reasoningLevel") != trimmed(definition.config.reasoningLevel)) refuseSchedule(settingsMismatch);
    const auto fast = options.find("fastMode");
    const bool fastMode = fast != options.end() && fast->is_boolean() && fast->get<bool>();
    if (fastMode != definition.config.fastMode) refuseSchedule(settingsMismatch);
    if (lenient("contextWindow") != trimmed(definition.config.contextWindow)) refuseSchedule(settingsMismatch);
}

}  // namespace tamzil::identity

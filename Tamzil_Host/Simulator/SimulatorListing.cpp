// SimulatorListing: the listing's JSON read strictly (one bad entry spoils the document), the facts by ICU expressions.
#include "Tamzil_Host/Simulator/SimulatorListing.hpp"

#include "Platform/Text/BoundedJson.hpp"
#include "Tamzil_Host/Project/IcuRegex.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tamzil::host {

namespace simv1 = v1::simulator;

namespace {

std::string simulatorLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void simulatorReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::vector<std::int64_t> simulatorCapturedIntegers(std::string_view pattern, std::string_view text) {
    std::vector<std::int64_t> values;
    for (const auto& match : project::regexMatches(pattern, text)) {
        if (match.size() < 2 || !match[1]) continue;
        std::int64_t value = 0;
        const auto& digits = *match[1];
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size()) continue;
        if (value > std::numeric_limits<std::int32_t>::max()) continue;
        values.push_back(value);
    }
    return values;
}

// A device entry as the strict decoder reads it; nullopt for a missing required key or a wrong type.
std::optional<simv1::SimulatorSession> simulatorDeviceEntry(const nlohmann::json& entry, const std::string& runtime) {
    if (!entry.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const nlohmann::json* {
        const auto found = entry.find(key);
        return found != entry.end() && found->is_string() ? &*found : nullptr;
    };
    const auto* name = text("name");
    const auto* udid = text("udid");
    const auto* state = text("state");
    if (!name || !udid || !state) return std::nullopt;
    simv1::SimulatorSession session;
    session.set_name(name->get<std::string>());
    session.set_udid(udid->get<std::string>());
    session.set_state(SimulatorListing::stateOf(state->get_ref<const std::string&>()));
    session.set_runtime(runtime);
    session.set_available(true);
    if (const auto available = entry.find("isAvailable"); available != entry.end() && !available->is_null()) {
        if (!available->is_boolean()) return std::nullopt;
        session.set_available(available->get<bool>());
    }
    if (const auto type = entry.find("deviceTypeIdentifier"); type != entry.end() && !type->is_null()) {
        if (!type->is_string()) return std::nullopt;
        session.set_device_type_identifier(type->get<std::string>());
    }
    return session;
}

}  // namespace

std::optional<SimulatorDeviceScreen> SimulatorDeviceScreen::of(const simv1::SimulatorSession& session) {
    if (session.display_width_px() <= 0 || session.display_height_px() <= 0) return std::nullopt;
    return SimulatorDeviceScreen{session.display_width_px(), session.display_height_px()};
}

simv1::SimulatorState SimulatorListing::stateOf(std::string_view stateText) {
    const std::string state = simulatorLowered(stateText);
    if (state == "booted") return simv1::SIMULATOR_STATE_BOOTED;
    if (state == "shutdown") return simv1::SIMULATOR_STATE_SHUTDOWN;
    if (state == "booting") return simv1::SIMULATOR_STATE_BOOTING;
    if (state == "shutting down" || state == "shuttingdown") return simv1::SIMULATOR_STATE_SHUTTING_DOWN;
    if (state == "creating") return simv1::SIMULATOR_STATE_CREATING;
    return simv1::SIMULATOR_STATE_UNKNOWN;
}

std::string SimulatorListing::runtimeDisplayName(std::string_view identifier) {
    std::string name(identifier);
    simulatorReplaceAll(name, "com.apple.CoreSimulator.SimRuntime.", "");
    std::replace(name.begin(), name.end(), '-', ' ');
    return name;
}

std::optional<std::vector<simv1::SimulatorSession>> SimulatorListing::parseDevices(std::string_view json,
                                                                                  bool bootedOnly) {
    const auto document = platform::BoundedJson::parse(json);
    if (!document || !document->is_object()) return std::nullopt;
    const auto devices = document->find("devices");
    if (devices == document->end() || !devices->is_object()) return std::nullopt;
    std::vector<simv1::SimulatorSession> sessions;
    for (const auto& [runtime, entries] : devices->items()) {
        if (!entries.is_array()) return std::nullopt;
        const std::string displayName = runtimeDisplayName(runtime);
        for (const auto& entry : entries) {
            auto session = simulatorDeviceEntry(entry, displayName);
            if (!session) return std::nullopt;
            if (bootedOnly && session->state() != simv1::SIMULATOR_STATE_BOOTED) continue;
            sessions.push_back(std::move(*session));
        }
    }
    return sessions;
}

SimulatorScreenFacts SimulatorListing::parseScreenFacts(std::string_view output) {
    const auto widths = simulatorCapturedIntegers(R"(Default width:\s+([0-9]+))", output);
    const auto heights = simulatorCapturedIntegers(R"(Default height:\s+([0-9]+))", output);
    SimulatorScreenFacts facts;
    std::int64_t bestArea = 0;
    for (std::size_t i = 0; i < std::min(widths.size(), heights.size()); ++i) {
        const std::int64_t area = widths[i] * heights[i];
        if (area <= bestArea) continue;
        bestArea = area;
        facts.widthPx = static_cast<std::int32_t>(widths[i]);
        facts.heightPx = static_cast<std::int32_t>(heights[i]);
    }
    for (const auto& match : project::regexMatches(R"(Preferred UI Scale:\s+([0-9]+(?:\.[0-9]+)?))", output)) {
        if (match.size() < 2 || !match[1]) continue;
        // from_chars reads the C locale's point whatever the user's locale is.
        const std::string& text = *match[1];
        double scale = 0;
        const auto read = std::from_chars(text.data(), text.data() + text.size(), scale);
        if (read.ec == std::errc() && read.ptr == text.data() + text.size()) facts.scale = std::max(facts.scale, scale);
    }
    return facts;
}

void SimulatorListing::sort(std::vector<simv1::SimulatorSession>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        const bool aBooted = a.state() == simv1::SIMULATOR_STATE_BOOTED;
        const bool bBooted = b.state() == simv1::SIMULATOR_STATE_BOOTED;
        if (aBooted != bBooted) return aBooted;
        if (a.runtime() != b.runtime()) return a.runtime() > b.runtime();
        return a.name() < b.name();
    });
}

}  // namespace tamzil::host

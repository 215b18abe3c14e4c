// Reads and interprets environment.json; every call reads the file afresh.
#include "Tamzil_Host/Environments/EnvironmentManifest.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/BoundedJson.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace tamzil::host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string manifestPath(const std::string& root) {
    return (fs::path(root) / EnvironmentManifest::fileName).string();
}

// The decimal text of a number, or nothing for one whose whole value no int64 holds
// (1e300 and the like): such a number is ignored like any other unusable value.
std::optional<std::string> numberText(const json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    const double number = value.get<double>();
    // -2^63 and 2^63, both exact doubles; NaN fails both comparisons.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    if (number == static_cast<double>(static_cast<long long>(number))) return std::to_string(static_cast<long long>(number));
    return value.dump();
}

}  // namespace

std::optional<std::vector<json>> EnvironmentManifest::read(const std::string& root, const DiagnosticPrinter& print,
                                                            RemoteLogger& logger) {
    const auto path = manifestPath(root);
    std::error_code error;
    if (!fs::exists(path, error)) {
        print("[Env] no environment.json at " + path);
        return std::nullopt;
    }
    try {
        // The workspace may link the file anywhere: only a regular file of at most 1 MiB is read.
        const auto text = platform::WorkspaceFileReader::read(path, platform::WorkspaceFileReader::manifestLimit).bytes;
        const auto parsed = platform::BoundedJson::parse(text);
        if (!parsed) throw std::runtime_error("not JSON, or nested too deep");
        const auto services = parsed->find("services");
        if (!parsed->is_object() || services == parsed->end() || !services->is_array()) throw std::runtime_error("shape");
        std::vector<json> result;
        for (const auto& service : *services) {
            if (!service.is_object()) throw std::runtime_error("shape");
            result.push_back(service);
        }
        return result;
    } catch (const std::exception& failure) {
        print("[Env] environment.json unreadable/malformed at " + path);
        logger.log("warning", "environment", "environment.json unreadable/malformed", {{"path", path}, {"error", failure.what()}});
        return std::nullopt;
    }
}

std::int64_t EnvironmentManifest::modifiedMs(const std::string& root) {
    struct stat status {};
    if (::stat(manifestPath(root).c_str(), &status) != 0) return 0;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

std::optional<std::string> EnvironmentManifest::serviceTarget(const json& service) {
    const auto target = service.find("target");
    if (target != service.end() && target->is_string() && !target->get<std::string>().empty()) return target->get<std::string>();
    if (target != service.end() && target->is_number())
        if (auto text = numberText(*target)) return text;
    const auto port = service.find("port");
    if (port != service.end() && port->is_number()) return numberText(*port);
    if (port != service.end() && port->is_string() && !port->get<std::string>().empty()) return port->get<std::string>();
    return std::nullopt;
}

std::string EnvironmentManifest::serviceName(const json& service) {
    const auto name = service.find("name");
    return name != service.end() && name->is_string() ? name->get<std::string>() : std::string("?");
}

std::optional<std::string> EnvironmentManifest::serviceCommand(const json& service) {
    const auto command = service.find("cmd");
    if (command == service.end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
}

EnvironmentManifest::IdleStopPolicies EnvironmentManifest::idleStopPolicies(const std::string& root,
                                                                            const DiagnosticPrinter& print, RemoteLogger& logger) {
    IdleStopPolicies policies;
    const auto services = read(root, print, logger);
    if (!services) return policies;
    for (const auto& service : *services) {
        const auto name = service.find("name");
        const auto policy = service.find("idleStop");
        if (name == service.end() || !name->is_string() || name->get<std::string>().empty()) continue;
        if (policy == service.end() || !policy->is_string()) continue;
        if (*policy == "now") policies.now.insert(name->get<std::string>());
        else if (*policy == "never") policies.never.insert(name->get<std::string>());
    }
    return policies;
}

}  // namespace tamzil::host

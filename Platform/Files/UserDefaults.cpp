// UserDefaults: a JSON object file read whole and replaced atomically.
#include "Platform/Files/UserDefaults.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <fstream>
#include <sstream>

namespace tamzil::platform {

UserDefaults UserDefaults::standard() { return UserDefaults(StandardFolders::configuration() / fileName); }

nlohmann::json UserDefaults::load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
    const auto all = load();
    const auto found = all.find(key);
    if (found == all.end()) return std::nullopt;
    return *found;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

void UserDefaults::set(const std::string& key, const nlohmann::json& value) {
    auto all = load();
    all[key] = value;
    AtomicFile::createDirectories(file_.parent_path());
    AtomicFile::write(file_, all.dump(2) + "\n", 0600);
}

}  // namespace tamzil::platform

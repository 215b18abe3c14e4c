// UserDefaults: a JSON object file read whole and replaced atomically, one write at a time.
#include "Platform/Files/UserDefaults.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DamagedFile.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

namespace tamzil::platform {

namespace {

// One lock for every user defaults file: writes are rare, and two objects naming one file
// by different paths still take turns.
std::mutex& userDefaultsWriteLock() {
    static std::mutex lock;
    return lock;
}

// The object a file holds; nullopt when its text is not a JSON object.
std::optional<nlohmann::json> storedObject(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

UserDefaults UserDefaults::standard() { return UserDefaults(StandardFolders::configuration() / fileName); }

nlohmann::json UserDefaults::load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    return storedObject(text.str()).value_or(nlohmann::json::object());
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
    update([&](nlohmann::json& all) { all[key] = value; });
}

void UserDefaults::update(const std::function<void(nlohmann::json& all)>& change) {
    std::lock_guard guard(userDefaultsWriteLock());
    const auto text = AtomicFile::readIfPresent(file_);
    auto stored = text ? storedObject(*text) : nlohmann::json::object();
    const bool damaged = !stored;
    auto all = damaged ? nlohmann::json::object() : std::move(*stored);
    change(all);
    AtomicFile::createDirectories(file_.parent_path());
    // A file that holds no JSON object is kept aside rather than overwritten: what it
    // held can still be recovered by hand.
    if (damaged) DamagedFile::moveAside(file_);
    AtomicFile::write(file_, all.dump(2) + "\n", 0600);
}

}  // namespace tamzil::platform

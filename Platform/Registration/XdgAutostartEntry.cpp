#include "Platform/Registration/XdgAutostartEntry.hpp"

#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/StandardFolders.hpp"

#include <fstream>
#include <string>

namespace tamzil::platform {

XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path entryPath, std::filesystem::path executable)
    : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

XdgAutostartEntry XdgAutostartEntry::forCurrentUser() {
    return XdgAutostartEntry(pathForCurrentUser(), std::filesystem::read_symlink("/proc/self/exe"));
}

std::filesystem::path XdgAutostartEntry::pathForCurrentUser() {
    return StandardFolders::configuration().parent_path() / "autostart" / entryFileName;
}

ServiceRegistrationStatus XdgAutostartEntry::status() {
    std::ifstream in(entryPath_);
    if (!in) return ServiceRegistrationStatus::notRegistered;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return ServiceRegistrationStatus::requiresApproval;
    }
    return ServiceRegistrationStatus::enabled;
}

std::string XdgAutostartEntry::execValue(const std::filesystem::path& executable) {
    // Quoted argument rules of the Exec key first, then the escapes of a string value.
    std::string quoted = "\"";
    for (const char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else if (c == '\n') value += "\\n";
        else value += c;
    }
    return value;
}

void XdgAutostartEntry::registerService() {
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tamzil Host\n"
                              "Exec=" + execValue(executable_) + "\n"
                              "X-GNOME-Autostart-enabled=true\n";
    AtomicFile::createDirectories(entryPath_.parent_path(), 0700);
    AtomicFile::write(entryPath_, entry, 0644);
}

}  // namespace tamzil::platform

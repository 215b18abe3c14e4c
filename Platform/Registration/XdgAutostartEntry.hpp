#pragma once

#include "Platform/Registration/ServiceRegistration.hpp"

#include <filesystem>

namespace tamzil::platform {

// A login item of the desktop session: a desktop entry in
// $XDG_CONFIG_HOME/autostart. An entry the user switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false) is left alone: that is "requires approval".
class XdgAutostartEntry final : public ServiceRegistration {
public:
    static constexpr const char* entryFileName = "app.tamzil.Tamzil-Host.desktop";

    XdgAutostartEntry(std::filesystem::path entryPath, std::filesystem::path executable);
    // The entry of this user for the running executable (reads the program's own link).
    static XdgAutostartEntry forCurrentUser();
    // Where that entry lives, from the environment alone.
    static std::filesystem::path pathForCurrentUser();

    ServiceRegistrationStatus status() override;
    void registerService() override;

    const std::filesystem::path& entryPath() const { return entryPath_; }
    // The Exec value that starts executable, quoted and escaped for a desktop entry.
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::filesystem::path entryPath_;
    std::filesystem::path executable_;
};

}  // namespace tamzil::platform

#pragma once

#include "Platform/Update/UpdateFeed.hpp"

#include <atomic>
#include <functional>

namespace tamzil::host {

// Decides whether a downloaded update installs at once or waits for the next quit.
class HostUpdateDelegate {
public:
    bool installImmediately() const { return installImmediately_; }
    // Set by the first install request and never reset.
    void markInstallImmediately() { installImmediately_ = true; }

    // The updater is about to leave the installation to the next quit. With an
    // install request pending, installs at once and answers true.
    bool willInstallUpdateOnQuit(const platform::ReleaseItem& release, const std::function<void()>& installNow) const;

private:
    std::atomic<bool> installImmediately_{false};
};

}  // namespace tamzil::host

#include "Tamzil_Host/HostServices/HostUpdateDelegate.hpp"

namespace tamzil::host {

bool HostUpdateDelegate::willInstallUpdateOnQuit(const platform::ReleaseItem&, const std::function<void()>& installNow) const {
    if (!installImmediately_) return false;
    installNow();
    return true;
}

}  // namespace tamzil::host

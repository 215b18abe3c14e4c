// The menu window: bus state, account, version and the host's commands, or the signed-out panes.
#pragma once

#include "Tamzil_Host/App/ChangeNotifier.hpp"
#include "Tamzil_Host/App/PairingCodeModel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::identity {
class AuthService;
}
namespace tamzil::host {
class HostBusStatus;
class SoftwareUpdateService;
}  // namespace tamzil::host

namespace tamzil::app::ui {

class LoginView;
class MenuRow;
class SignedOutPairingView;

class MenuBarView : public QWidget {
public:
    // The shortcut label of the quit row and the key it binds (the command key's place is Ctrl's here).
    static constexpr const char* quitShortcut = "Ctrl+Q";

    struct Dependencies {
        std::shared_ptr<identity::AuthService> auth;
        boost::asio::any_io_executor main;
        ChangeNotifier& signInChanged;
        host::HostBusStatus& busStatus;
        host::SoftwareUpdateService& softwareUpdates;
        PairingCodeModel& sharedPairing;
        std::function<void()> openPairingWindow;
        std::function<void()> connect;
        std::function<void()> disconnect;
        std::function<void()> signOut;
        std::function<void()> quit;
        // The variables of the settings the host lacks (HostSettings::missing).
        std::vector<std::string> missingSettings{};
    };

    explicit MenuBarView(Dependencies dependencies, QWidget* parent = nullptr);
    ~MenuBarView() override;

    void refresh();
    bool showManualLogin() const { return showManualLogin_; }

private:
    QWidget* makeSignedIn();
    QWidget* makeSignedOut();
    void setShowManualLogin(bool show);

    Dependencies deps_;
    int observer_ = 0;
    std::size_t updatesObservation_ = 0;
    bool showManualLogin_ = false;

    QWidget* signedIn_;
    QWidget* signedOut_;
    QLabel* statusDot_;
    QLabel* statusTitle_;
    QLabel* failure_;
    QWidget* accountDivider_;
    QLabel* account_;
    QLabel* version_;
    QLabel* updatesDisabled_;
    QPushButton* update_;
    MenuRow* connection_;
    SignedOutPairingView* pairing_;
    QWidget* manualLogin_;
    LoginView* login_;
};

}  // namespace tamzil::app::ui

// HostWindows: the Qt application around the host's services, with a tray icon where the desktop has one.
#include "Tamzil_Host/App/Ui/HostWindows.hpp"

#include "HostArtwork.hpp"
#include "Tamzil_Host/App/AppDelegate.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostRun.hpp"
#include "Tamzil_Host/App/PairingCodeModel.hpp"
#include "Tamzil_Host/App/Ui/ArtworkPixmap.hpp"
#include "Tamzil_Host/App/Ui/MenuBarView.hpp"
#include "Tamzil_Host/App/Ui/QRPairingView.hpp"
#include "Tamzil_Host/App/Ui/QtApprovalPrompt.hpp"
#include "Tamzil_Host/App/Ui/UiThread.hpp"
#include "Tamzil_Host/HostBus/HostBus.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"

#include <cerrno>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QPointer>
#include <QSystemTrayIcon>

namespace tamzil::app::ui {

namespace asio = boost::asio;

int HostWindows::openDisplayOnce(int argc, char** argv) {
    QGuiApplication display(argc, argv);
    return 0;
}

int HostWindows::run(HostApplication& application, int argc, char** argv) {
    QApplication qt(argc, argv);
    // Qt takes the environment's locale: the C library's message catalogs of it are looked for at
    // the first strerror, here rather than on a loop.
    (void)std::strerror(ENOENT);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tamzil Host");
    application.setUserInterface({std::make_shared<QtApprovalPrompt>(&qt), [&qt](const std::string& text) {
                                      onUiThread(&qt, [text] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
                                  }});
    const auto delegate = AppDelegate::create(application, [&qt] { onUiThread(&qt, [] { QApplication::quit(); }); });
    HostRun::handleQuitSignals(application, delegate);
    HostRun::launch(application, *delegate);

    const auto main = application.mainExecutor();
    CoordinatorPairingModel sharedPairing(application.sharedPairingCoordinator(), main, application.sharedPairingChanged());
    QPointer<QRPairingView> pairingWindow;
    const auto openPairingWindow = [&] {
        if (!pairingWindow) {
            auto notifier = std::make_shared<ChangeNotifier>();
            auto coordinator = application.makePairingCoordinator([notifier] { notifier->notify(); });
            struct OwnedModel final : CoordinatorPairingModel {
                OwnedModel(std::shared_ptr<identity::QRPairingCoordinator> c, asio::any_io_executor m,
                           std::shared_ptr<ChangeNotifier> n)
                    : CoordinatorPairingModel(std::move(c), std::move(m), *n), keep(std::move(n)) {}
                std::shared_ptr<ChangeNotifier> keep;
            };
            pairingWindow = new QRPairingView(std::make_unique<OwnedModel>(coordinator, main, notifier));
            pairingWindow->setAttribute(Qt::WA_DeleteOnClose);
        }
        pairingWindow->show();
        pairingWindow->raise();
        pairingWindow->activateWindow();
    };
    auto& bus = application.hostBus();
    MenuBarView menu({application.authService(), main, application.signInChanged(), application.busStatus(),
                      application.softwareUpdates(), sharedPairing, openPairingWindow,
                      [&bus, main] { asio::post(main, [&bus] { bus.startSupervisor(); }); },
                      [&bus, main] { asio::co_spawn(main, bus.shutdown(), asio::detached); },
                      [auth = application.authService(), main] { asio::co_spawn(main, auth->signOut(), asio::detached); },
                      [delegate, main] { asio::post(main, [delegate] { delegate->requestQuit(); }); },
                      application.missingSettings()});
    menu.setWindowTitle("Tamzil Host");

    std::unique_ptr<QSystemTrayIcon> tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        menu.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        tray = std::make_unique<QSystemTrayIcon>(QIcon(artworkPixmap(artwork::toolbar, QSize(44, 44))));
        tray->setToolTip("Tamzil Host");
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &menu, [&menu] {
            if (menu.isVisible()) return menu.hide();
            menu.adjustSize();
            menu.move(QCursor::pos() - QPoint(menu.width() / 2, 0));
            menu.show();
            menu.activateWindow();
        });
        tray->show();
    } else {
        application.logger().log("info", AppDelegate::category, "no system tray — the menu opens as a window");
        menu.show();
    }
    const int status = QApplication::exec();
    delegate->applicationWillTerminate();
    return status;
}

}  // namespace tamzil::app::ui

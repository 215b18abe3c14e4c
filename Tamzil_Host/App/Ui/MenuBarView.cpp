// MenuBarView: persistent children whose texts and visibility follow the sign-in, bus and update state.
#include "Tamzil_Host/App/Ui/MenuBarView.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include "Tamzil_Host/App/Ui/LoginView.hpp"
#include "Tamzil_Host/App/Ui/MenuRow.hpp"
#include "Tamzil_Host/App/Ui/SignedOutPairingView.hpp"
#include "Tamzil_Host/App/Ui/UiThread.hpp"
#include "Tamzil_Host/HostBus/HostBusStatus.hpp"
#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

namespace tamzil::app::ui {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* label(const char* name, QWidget* parent) {
    auto* made = plainLabel(parent);
    made->setObjectName(name);
    return made;
}

}  // namespace

MenuBarView::MenuBarView(Dependencies dependencies, QWidget* parent) : QWidget(parent), deps_(std::move(dependencies)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(0);
    signedIn_ = makeSignedIn();
    signedOut_ = makeSignedOut();
    layout->addWidget(signedIn_);
    layout->addWidget(signedOut_);
    auto* quitKey = new QShortcut(QKeySequence(quitShortcut), this);
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, [this] { deps_.quit(); });
    observer_ = deps_.signInChanged.add([this] { onUiThread(this, [this] { refresh(); }); });
    deps_.busStatus.observe([this](const bus::BusConnectionState&) { onUiThread(this, [this] { refresh(); }); });
    // "Update…" waits while a check runs: the service tells of each change, on its own threads.
    updatesObservation_ =
        deps_.softwareUpdates.observeCanCheckForUpdates([this](bool) { onUiThread(this, [this] { refresh(); }); });
    refresh();
}

MenuBarView::~MenuBarView() {
    deps_.softwareUpdates.stopObserving(updatesObservation_);
    deps_.signInChanged.remove(observer_);
    deps_.busStatus.observe(nullptr);
}

QWidget* MenuBarView::makeSignedIn() {
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(content);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(14, 12, 14, 10);
    headerLayout->setSpacing(6);
    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    statusDot_ = label("statusDot", header);
    statusDot_->setFixedSize(8, 8);
    statusTitle_ = label("statusTitle", header);
    QFont headline = statusTitle_->font();
    headline.setBold(true);
    statusTitle_->setFont(headline);
    statusRow->addWidget(statusDot_);
    statusRow->addWidget(statusTitle_);
    statusRow->addStretch();
    headerLayout->addLayout(statusRow);
    failure_ = label("failureReason", header);
    failure_->setStyleSheet("color: red;");
    failure_->setWordWrap(true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failure_->setMaximumHeight(failure_->fontMetrics().lineSpacing() * 3);
    headerLayout->addWidget(failure_);
    layout->addWidget(header);

    accountDivider_ = divider(content);
    layout->addWidget(accountDivider_);
    account_ = label("account", content);
    account_->setContentsMargins(14, 8, 14, 8);
    account_->setStyleSheet("color: palette(mid);");
    layout->addWidget(account_);
    layout->addWidget(divider(content));

    auto* versionRow = new QWidget(content);
    auto* versionLayout = new QHBoxLayout(versionRow);
    versionLayout->setContentsMargins(14, 8, 14, 8);
    versionLayout->setSpacing(8);
    auto* versionTexts = new QVBoxLayout();
    versionTexts->setSpacing(2);
    version_ = label("version", versionRow);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    updatesDisabled_ = label("updatesDisabled", versionRow);
    updatesDisabled_->setText("Updates disabled (no Sparkle feed).");
    versionTexts->addWidget(version_);
    versionTexts->addWidget(updatesDisabled_);
    versionLayout->addLayout(versionTexts);
    versionLayout->addStretch();
    update_ = new QPushButton("Update…", versionRow);
    update_->setObjectName("update");
    connect(update_, &QPushButton::clicked, this, [this] {
        if (deps_.softwareUpdates.isConfigured()) deps_.softwareUpdates.checkForUpdates();
    });
    versionLayout->addWidget(update_);
    layout->addWidget(versionRow);
    layout->addWidget(divider(content));

    layout->addWidget(new MenuRow("Pair a phone…", std::nullopt, std::nullopt, [this] { deps_.openPairingWindow(); }, content));
    connection_ = new MenuRow("Connect", std::nullopt, std::nullopt, [this] {
        const auto state = deps_.busStatus.state();
        const bool up = state.kind() == bus::BusConnectionState::Kind::connected ||
                        state.kind() == bus::BusConnectionState::Kind::connecting;
        up ? deps_.disconnect() : deps_.connect();
    }, content);
    connection_->setObjectName("connection");
    layout->addWidget(connection_);
    layout->addWidget(new MenuRow("Sign out", std::nullopt, MenuRow::Role::destructive, [this] { deps_.signOut(); }, content));
    layout->addWidget(new MenuRow("Quit Tamzil Host", QString(quitShortcut), MenuRow::Role::destructive,
                                  [this] { deps_.quit(); }, content));
    return content;
}

QWidget* MenuBarView::makeSignedOut() {
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pairing_ = new SignedOutPairingView([this] { setShowManualLogin(true); }, deps_.sharedPairing, deps_.missingSettings,
                                        content);
    layout->addWidget(pairing_);
    manualLogin_ = new QWidget(content);
    auto* manualLayout = new QVBoxLayout(manualLogin_);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    manualLayout->setSpacing(0);
    login_ = new LoginView(deps_.auth, deps_.main, deps_.signInChanged, manualLogin_);
    manualLayout->addWidget(login_);
    manualLayout->addWidget(divider(manualLogin_));
    manualLayout->addWidget(
        new MenuRow("Pair with iPhone instead", std::nullopt, std::nullopt, [this] { setShowManualLogin(false); }, manualLogin_));
    layout->addWidget(manualLogin_);
    layout->addWidget(divider(content));
    layout->addWidget(new MenuRow("Quit Tamzil Host", QString(quitShortcut), MenuRow::Role::destructive,
                                  [this] { deps_.quit(); }, content));
    return content;
}

void MenuBarView::setShowManualLogin(bool show) {
    showManualLogin_ = show;
    refresh();
}

void MenuBarView::refresh() {
    const auto credentials = deps_.auth->credentials();
    signedIn_->setVisible(credentials.has_value());
    signedOut_->setVisible(!credentials);
    setFixedWidth(credentials ? 280 : 300);
    pairing_->setVisible(!credentials && !showManualLogin_);
    manualLogin_->setVisible(!credentials && showManualLogin_);
    if (!credentials) return;

    using Kind = bus::BusConnectionState::Kind;
    const auto state = deps_.busStatus.state();
    const bool connected = state.kind() == Kind::connected, connecting = state.kind() == Kind::connecting;
    statusDot_->setStyleSheet(QString("background: %1; border-radius: 4px;")
                                  .arg(connected ? "green" : connecting ? "orange" : "gray"));
    statusTitle_->setText(connected ? "Connected" : connecting ? "Connecting" : "Disconnected");
    const bool failed = state.kind() == Kind::failed;
    failure_->setVisible(failed);
    failure_->setText(failed ? QString::fromStdString(state.reason()) : QString());
    const bool named = !credentials->accountName.empty();
    accountDivider_->setVisible(named);
    account_->setVisible(named);
    account_->setText(QString::fromStdString(credentials->accountName));
    version_->setText(QString::fromStdString("Version " + deps_.softwareUpdates.currentVersionDisplay()));
    updatesDisabled_->setVisible(!deps_.softwareUpdates.isConfigured());
    update_->setEnabled(deps_.softwareUpdates.canCheckForUpdates());
    connection_->findChild<QLabel*>("rowTitle")->setText(connected || connecting ? "Disconnect" : "Connect");
}

}  // namespace tamzil::app::ui

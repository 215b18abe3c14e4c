// The windows under Qt's offscreen platform: texts, enabled states and state changes from a fake
// pairing coordinator and the real sign-in service against the test web API; the QR on screen decoded back.
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/HostKeychain.hpp"
#include "Platform/QRCode/QRCode.hpp"
#include "Tamzil_Host/App/Ui/LoginView.hpp"
#include "Tamzil_Host/App/Ui/MenuBarView.hpp"
#include "Tamzil_Host/App/Ui/MenuRow.hpp"
#include "Tamzil_Host/App/Ui/QRPairingView.hpp"
#include "Tamzil_Host/App/Ui/QtApprovalPrompt.hpp"
#include "Tamzil_Host/App/Ui/SignedOutPairingView.hpp"
#include "Tamzil_Host/HostBus/HostBusStatus.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/HostServices/SoftwareUpdateService.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <cerrno>
#include <cstring>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <zbar.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

// fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tamzil::app::ui {
namespace {

using namespace std::chrono_literals;
using Phase = PairingCodeModel::Phase;
using State = PairingCodeModel::State;

QApplication& qtApplication() {
    static int argc = 1;
    static char name[] = "tamzil_app_ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* made = new QApplication(argc, argv);
        // Qt takes the environment's locale: the C library's message catalogs of it are looked for
        // at the first strerror, here rather than on a loop.
        (void)std::strerror(ENOENT);
        return made;
    }();
    return *application;
}

// Runs the Qt loop until the condition holds; false at the deadline.
bool processUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A coordinator whose fields the test sets, counting the operations the views call.
class FakePairing final : public PairingCodeModel {
public:
    State state() const override { return state_; }
    std::optional<QRImage> qrImage() const override { return image_; }
    std::optional<std::string> payloadCode() const override { return code_; }
    int secondsRemaining() const override { return seconds_; }
    void start() override { ++starts; }
    void reset() override { ++resets; }
    void copyPayloadCode() override {
        if (code_) QGuiApplication::clipboard()->setText(QString::fromStdString(*code_));
    }
    ChangeNotifier& changed() override { return notifier_; }

    void show(State state, std::optional<std::string> code, int seconds) {
        state_ = std::move(state);
        code_ = std::move(code);
        image_.reset();
        if (code_) {
            const auto qr = platform::QRCode::encode(*code_);
            image_ = QRImage{qr->width() * 10, qr->scaled(10)};
        }
        seconds_ = seconds;
        notifier_.notify();
    }

    int starts = 0;
    int resets = 0;

private:
    State state_;
    std::optional<QRImage> image_;
    std::optional<std::string> code_;
    int seconds_ = 0;
    ChangeNotifier notifier_;
};

template <class Widget>
Widget* child(QWidget& parent, const char* name) {
    auto* found = parent.findChild<Widget*>(name);
    if (!found) throw std::runtime_error(std::string("no child ") + name);
    return found;
}

// The visible one of several children of that name (the quit row is in both contents).
template <class Widget>
Widget* visibleChild(QWidget& parent, const char* name) {
    for (auto* found : parent.findChildren<Widget*>(name))
        if (found->isVisible()) return found;
    throw std::runtime_error(std::string("no visible child ") + name);
}

QString text(QWidget& parent, const char* name) { return child<QLabel>(parent, name)->text(); }
bool shown(QWidget& parent, const char* name) { return parent.findChild<QWidget*>(name)->isVisible(); }

// The codes zbar reads in the widget as drawn.
std::vector<std::string> decodedCodes(QWidget& widget) {
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> pixels;
    for (int y = 0; y < image.height(); ++y)
        pixels.insert(pixels.end(), image.constScanLine(y), image.constScanLine(y) + image.width());
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image frame(image.width(), image.height(), "Y800", pixels.data(), pixels.size());
    scanner.scan(frame);
    std::vector<std::string> codes;
    for (auto symbol = frame.symbol_begin(); symbol != frame.symbol_end(); ++symbol) codes.push_back(symbol->get_data());
    return codes;
}

class UiTest : public ::testing::Test {
protected:
    UiTest() { qtApplication(); }
    FakePairing pairing;
};

// Every label of a window shows plain text, so an account name or a server's reason that looks
// like HTML shows as written.
void expectEveryLabelPlain(QWidget& window) {
    for (auto* label : window.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString() << ": " << label->text().toStdString();
}

// The open approval dialog, once the Qt loop has shown it.
QMessageBox* openApprovalDialog() {
    QMessageBox* found = nullptr;
    processUntil([&] {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) found = box;
        return found != nullptr;
    });
    return found;
}

TEST_F(UiTest, ApprovalDialogAnswersWithTheButtonPressedAndLeavesOtherWindowsUsable) {
    testing::IoThread io;
    QtApprovalPrompt prompt(&qtApplication());
    const platform::ApprovalQuestion question{"Allow “Phone” to pair?", "It will control this computer.", "Allow", "Deny"};
    for (const bool allow : {true, false}) {
        auto answer = boost::asio::co_spawn(io.executor(), prompt.ask(question), boost::asio::use_future);
        QMessageBox* box = openApprovalDialog();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString("Allow “Phone” to pair?"));
        EXPECT_EQ(box->informativeText(), QString("It will control this computer."));
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(box->defaultButton()->text(), QString("Allow"));
        QPushButton* pressed = nullptr;
        for (auto* button : box->findChildren<QPushButton*>())
            if (button->text() == (allow ? "Allow" : "Deny")) pressed = button;
        ASSERT_NE(pressed, nullptr);
        pressed->click();
        ASSERT_TRUE(processUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), allow);
    }
}

// A label that opens a tag is shown as the phone wrote it: no text around the buttons is restyled.
TEST_F(UiTest, ApprovalDialogShowsThePhonesTextsAsPlainText) {
    testing::IoThread io;
    QtApprovalPrompt prompt(&qtApplication());
    const platform::ApprovalQuestion question{"Allow \u201c<b>Alice's</b> phone\u201d to control this Mac?",
                                              "<br><br><small>Device ID: x</small>", "Allow", "Deny"};
    auto answer = boost::asio::co_spawn(io.executor(), prompt.ask(question), boost::asio::use_future);
    QMessageBox* box = openApprovalDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), QString("Allow \u201c<b>Alice's</b> phone\u201d to control this Mac?"));
    int shownTexts = 0;
    for (auto* label : box->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        ++shownTexts;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(shownTexts, 2);
    box->reject();
    ASSERT_TRUE(processUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
}


TEST_F(UiTest, PairingWindowShowsEachStateWithItsButtonsAndTheQrDecodesToTheCopiedCode) {
    auto owned = std::make_unique<FakePairing>();
    FakePairing& model = *owned;
    QRPairingView window(std::move(owned));
    window.show();
    EXPECT_EQ(model.starts, 1);
    EXPECT_EQ(window.windowTitle(), "Pair a phone");
    EXPECT_EQ(window.width(), 340);
    expectEveryLabelPlain(window);
    EXPECT_TRUE(shown(window, "codeBusy")) << "no image yet: a progress indicator";
    EXPECT_FALSE(shown(window, "copyButton"));
    EXPECT_FALSE(shown(window, "expiry"));

    const std::string code = "eyJ2IjoyLCJwYWlyaW5nSWQiOiJhYmMifQ";
    model.show(State::of(Phase::displaying), code, 120);
    ASSERT_TRUE(processUntil([&] { return shown(window, "qrCode"); }));
    EXPECT_EQ(text(window, "expiry"), "Expires in 2:00");
    EXPECT_EQ(text(window, "instruction"), "On your iPhone, open Tamzil → Add Environment → Scan QR, and scan this code.");
    auto* copy = child<QPushButton>(window, "copyButton");
    EXPECT_EQ(copy->text(), "Copy code");
    EXPECT_EQ(copy->toolTip(), "Copy the pairing code to paste into the Tamzil web dashboard (no camera needed).");
    EXPECT_EQ(child<QPushButton>(window, "closeButton")->text(), "Cancel");
    EXPECT_FALSE(child<QPushButton>(window, "retryButton")->isVisible());
    EXPECT_EQ(decodedCodes(*child<QWidget>(window, "qrCode")), std::vector<std::string>{code});
    copy->click();
    EXPECT_EQ(copy->text(), "Copied!");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), code);
    EXPECT_TRUE(processUntil([&] { return copy->text() == "Copy code"; }, 30s)) << "the label comes back after 2 s";

    struct Row {
        State state;
        const char* message;
        const char* close;
        const char* retry;
    };
    for (const auto& row : {Row{State::of(Phase::paired, "iPhone"), "Paired with iPhone", "Done", nullptr},
                            Row{State::of(Phase::failed, "host id mismatch"), "host id mismatch", "Close", "Try Again"},
                            Row{State::of(Phase::expired), "This code expired", "Close", "Generate New Code"},
                            Row{State::of(Phase::redeeming), "Pairing…", "Cancel", nullptr}}) {
        model.show(row.state, std::nullopt, 0);
        ASSERT_TRUE(processUntil([&] { return text(window, "stateMessage") == row.message; })) << row.message;
        auto* close = child<QPushButton>(window, "closeButton");
        auto* retry = child<QPushButton>(window, "retryButton");
        EXPECT_EQ(close->text(), row.close);
        EXPECT_EQ(retry->isVisible(), row.retry != nullptr) << row.message;
        if (row.retry) {
            EXPECT_EQ(retry->text(), row.retry);
            EXPECT_TRUE(retry->isDefault());
            const int before = model.starts;
            retry->click();
            EXPECT_EQ(model.starts, before + 1);
        }
    }
    child<QPushButton>(window, "closeButton")->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(model.resets, 1) << "closing the window resets its coordinator";
}

TEST_F(UiTest, SignedOutPaneFollowsTheSharedCodeAndNeverResetsIt) {
    bool instead = false;
    SignedOutPairingView pane([&] { instead = true; }, pairing);
    pane.show();
    EXPECT_EQ(pairing.starts, 1);
    EXPECT_EQ(text(pane, "heading"), "Pair with your iPhone");
    EXPECT_EQ(text(pane, "subheading"), "Scan to sign this Mac in");
    pairing.show(State::of(Phase::displaying), "code-1", 90);
    ASSERT_TRUE(processUntil([&] { return text(pane, "expiry") == "Expires in 1:30"; }));
    EXPECT_EQ(decodedCodes(*child<QWidget>(pane, "qrCode")), std::vector<std::string>{"code-1"});

    pairing.show(State::of(Phase::expired), std::nullopt, 0);
    ASSERT_TRUE(processUntil([&] { return text(pane, "stateMessage") == "Code expired"; }));
    auto* button = child<QPushButton>(pane, "stateButton");
    EXPECT_EQ(button->text(), "Generate New Code");
    button->click();
    EXPECT_EQ(pairing.starts, 2);
    pairing.show(State::of(Phase::redeeming), std::nullopt, 0);
    ASSERT_TRUE(processUntil([&] { return text(pane, "stateMessage") == "Signing in…"; }));
    EXPECT_FALSE(button->isVisible());
    child<QPushButton>(pane, "signInInstead")->click();
    EXPECT_TRUE(instead);
    pane.hide();
    EXPECT_EQ(pairing.resets, 0);
}

TEST_F(UiTest, WithoutItsSettingsTheSignedOutPaneNamesThemInPlaceOfACode) {
    SignedOutPairingView pane([] {}, pairing, {"TAMZIL_BUS_URL", "TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY"});
    pane.show();
    EXPECT_EQ(pairing.starts, 0) << "no code is made that could never be redeemed";
    pairing.show(State::of(Phase::failed, "Bad pairing URL"), std::nullopt, 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(pane, "missingSettings"));
    EXPECT_EQ(text(pane, "missingSettings"),
              "Tamzil Host cannot sign in until it has its settings.\n"
              R"(TAMZIL_BUS_URL is not set (see "What a deployment must give it" in README.md))"
              "\n"
              R"(TAMZIL_DEVICE_TOKEN_VERIFICATION_KEY is not set (see "What a deployment must give it" in README.md))");
    EXPECT_FALSE(shown(pane, "stateMessage"));
    EXPECT_FALSE(shown(pane, "qrCode"));
    EXPECT_FALSE(shown(pane, "signInInstead"));
}

// The real sign-in service against the test web API, as the menu and the form use it.
class SignInUiTest : public UiTest {
protected:
    testing::TemporaryDirectory folder;
    testing::TestTokenIssuer issuer;
    testing::CapturedIdentityLog identityLog;
    testing::LocalHttpsServer web;
    testing::IoThread io;
    ChangeNotifier signInChanged;
    std::shared_ptr<identity::AuthService> auth = identity::AuthService::create(
        {io.executor(), web.url(""), {web.certificate()},
         std::make_shared<platform::FileKeychain>(folder.path() / "secrets.json", platform::HostKeychain::service),
         identity::DeviceToken(issuer.pem(), identityLog.log()), "mac-1", folder.path() / "credentials.json",
         identityLog.log(), {}, {{}, {}, [this] { signInChanged.notify(); }}});

    std::string token(const std::string& uid) const {
        const double now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        return issuer.token(uid, "mac-1", now + 30 * 86'400, now - 60);
    }
};

TEST_F(SignInUiTest, LoginFormEnablesItsButtonByTheFieldsAndShowsTheServicesOutcome) {
    LoginView form(auth, io.executor(), signInChanged);
    form.show();
    auto* email = child<QLineEdit>(form, "email");
    auto* password = child<QLineEdit>(form, "password");
    auto* signIn = child<QPushButton>(form, "signIn");
    EXPECT_EQ(email->placeholderText(), "Email");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(text(form, "title"), "Sign in to Tamzil");
    EXPECT_FALSE(child<QLabel>(form, "logo")->pixmap().isNull());
    EXPECT_FALSE(signIn->isEnabled());
    email->setText("ada@example.test");
    EXPECT_FALSE(signIn->isEnabled());
    password->setText(" ");
    EXPECT_TRUE(signIn->isEnabled()) << "a blank counts as typed";

    std::promise<void> release;
    auto released = release.get_future().share();
    web.handle("/api/auth/cli/login", [released](const testing::LocalHttpsServer::Request&) {
        released.wait();
        return testing::LocalHttpsServer::Answer{401, R"({"error":"Wrong e-mail or password"})"};
    });
    signIn->click();
    ASSERT_TRUE(processUntil([&] { return !signIn->isEnabled(); })) << "disabled while the call is in flight";
    release.set_value();
    // The form follows the service's changes as they come: the error may show a refresh before
    // the end of the call's work does.
    ASSERT_TRUE(processUntil([&] { return shown(form, "error") && signIn->isEnabled(); }));
    EXPECT_EQ(text(form, "error"), "Wrong e-mail or password");
    EXPECT_EQ(email->text(), "ada@example.test");
    EXPECT_EQ(password->text(), " ");
    EXPECT_TRUE(signIn->isEnabled());
}

TEST_F(SignInUiTest, MenuShowsTheBusStateAccountAndVersionAndFollowsSignInAndOut) {
    host::HostBusStatus status;
    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>(), "test");
    host::SoftwareUpdateService updates(host::ApplicationInfo({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "7"}}),
                                        io.executor(), logger, {folder.path() / "updates"});
    int connects = 0, disconnects = 0, quits = 0, pairingWindows = 0;
    MenuBarView menu({auth, io.executor(), signInChanged, status, updates, pairing, [&] { ++pairingWindows; },
                      [&] { ++connects; }, [&] { ++disconnects; },
                      [this] { boost::asio::co_spawn(io.executor(), auth->signOut(), boost::asio::detached); }, [&] { ++quits; }});
    menu.show();
    EXPECT_EQ(menu.width(), 300);
    expectEveryLabelPlain(menu);
    EXPECT_EQ(visibleChild<MenuRow>(menu, "Quit Tamzil Host")->findChild<QLabel*>("rowShortcut")->text(), "Ctrl+Q");
    child<QPushButton>(menu, "signInInstead")->click();
    EXPECT_TRUE(shown(menu, "signIn"));
    child<QPushButton>(menu, "Pair with iPhone instead")->click();
    EXPECT_TRUE(shown(menu, "heading"));

    io.run(auth->adoptDeviceToken(token("user-1"), "user-1", std::string(""), std::nullopt));
    ASSERT_TRUE(processUntil([&] { return shown(menu, "statusTitle"); }));
    EXPECT_EQ(menu.width(), 280);
    EXPECT_FALSE(shown(menu, "account")) << "an empty account name shows no line";
    EXPECT_EQ(text(menu, "version"), "Version 1.2 (7)");
    EXPECT_TRUE(shown(menu, "updatesDisabled"));
    EXPECT_FALSE(child<QPushButton>(menu, "update")->isEnabled());

    const auto connectionText = [&] { return child<MenuRow>(menu, "connection")->title(); };
    status.set(bus::BusConnectionState::failed("tls handshake failed"));
    ASSERT_TRUE(processUntil([&] { return shown(menu, "failureReason"); }));
    EXPECT_EQ(text(menu, "statusTitle"), "Disconnected");
    EXPECT_EQ(text(menu, "failureReason"), "tls handshake failed");
    EXPECT_EQ(connectionText(), "Connect");
    child<MenuRow>(menu, "connection")->click();
    EXPECT_EQ(connects, 1);
    status.set(bus::BusConnectionState::connecting());
    ASSERT_TRUE(processUntil([&] { return text(menu, "statusTitle") == "Connecting"; }));
    EXPECT_EQ(connectionText(), "Disconnect");
    EXPECT_FALSE(shown(menu, "failureReason"));
    child<MenuRow>(menu, "connection")->click();
    EXPECT_EQ(disconnects, 1);
    child<QPushButton>(menu, "Pair a phone…")->click();
    EXPECT_EQ(pairingWindows, 1);

    child<QPushButton>(menu, "Sign out")->click();
    ASSERT_TRUE(processUntil([&] { return shown(menu, "heading"); })) << "signed out at once";
    EXPECT_FALSE(auth->credentials());
    visibleChild<QPushButton>(menu, "Quit Tamzil Host")->click();
    EXPECT_EQ(quits, 1);
    QTest::keyClick(&menu, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2) << "Ctrl+Q quits too";
}

TEST_F(SignInUiTest, MenuUpdateButtonWaitsWhileACheckRuns) {
    std::promise<void> release;
    auto released = release.get_future().share();
    web.handle("/feed.json", [released](const testing::LocalHttpsServer::Request&) {
        released.wait_for(30s);
        return testing::LocalHttpsServer::Answer{200, R"({"releases":[]})"};
    });
    host::HostBusStatus status;
    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>(), "test");
    // A valid Ed25519 public key (RFC 8032, test 1).
    host::SoftwareUpdateService updates(host::ApplicationInfo({{"CFBundleShortVersionString", "1.2"},
                                                               {"SUFeedURL", web.url("/feed.json")},
                                                               {"SUPublicEDKey", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}}),
                                        io.executor(), logger, {folder.path() / "updates", 10s, 10s, {web.certificate()}, 1h, 24h});
    MenuBarView menu({auth, io.executor(), signInChanged, status, updates, pairing, [] {}, [] {}, [] {}, [] {}, [] {}});
    menu.show();
    io.run(auth->adoptDeviceToken(token("user-1"), "user-1", std::string("ada@example.test"), std::nullopt));
    auto* update = child<QPushButton>(menu, "update");
    ASSERT_TRUE(processUntil([&] { return shown(menu, "statusTitle"); }));
    EXPECT_TRUE(update->isEnabled());
    update->click();
    const bool waited = processUntil([&] { return !update->isEnabled(); });
    release.set_value();
    ASSERT_TRUE(waited) << "the button stayed enabled while the check ran";
    ASSERT_TRUE(processUntil([&] { return update->isEnabled(); })) << "enabled again once the check ended";
}

}  // namespace
}  // namespace tamzil::app::ui

// TerminalForms: pairing code and e-mail sign-in on the terminal of a headless host.
#include "Tamzil_Host/App/TerminalForms.hpp"

#include "Platform/Text/LogLineText.hpp"
#include "Tamzil_Host/App/HostApplication.hpp"
#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"
#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace tamzil::app {

namespace asio = boost::asio;
using Phase = identity::QRPairingCoordinator::Phase;

namespace {

constexpr int quietZone = 2;

// Standard input's echo switched off for as long as the guard lives.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(0, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(0, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::unique_ptr<TerminalForms> TerminalForms::start(HostApplication& application) {
    std::unique_ptr<TerminalForms> forms(new TerminalForms(application));
    std::cin.tie(nullptr);
    forms->signInObserver_ = application.signInChanged().add([raw = forms.get()] {
        std::lock_guard lock(raw->mutex_);
        raw->dirty_ = true;
        raw->changed_.notify_all();
    });
    forms->pairingObserver_ = application.sharedPairingChanged().add([raw = forms.get()] {
        std::lock_guard lock(raw->mutex_);
        raw->dirty_ = true;
        raw->changed_.notify_all();
    });
    forms->writer_ = std::thread([raw = forms.get()] { raw->writeChanges(); });
    std::thread([raw = forms.get()] { raw->readInput(); }).detach();
    return forms;
}

TerminalForms::TerminalForms(HostApplication& application) : application_(application) {}

TerminalForms::~TerminalForms() { stop(); }

void TerminalForms::stop() {
    application_.signInChanged().remove(signInObserver_);
    application_.sharedPairingChanged().remove(pairingObserver_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
}

void TerminalForms::print(const std::string& text) {
    std::lock_guard lock(outputMutex_);
    std::cout << text << std::flush;
}

void TerminalForms::startPairing() {
    // Without its settings a code could never be redeemed.
    if (!application_.missingSettings().empty()) return;
    auto coordinator = application_.sharedPairingCoordinator();
    asio::post(application_.mainExecutor(), [coordinator] { coordinator->start(); });
}

void TerminalForms::writeChanges() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return dirty_ || stopping_; });
        if (stopping_) return;
        dirty_ = false;
        renderLocked();
    }
}

void TerminalForms::renderLocked() {
    const auto credentials = application_.auth().credentials();
    if (credentials) {
        if (view_ != View::signedIn || shownAccount_ != credentials->accountName) {
            view_ = View::signedIn;
            shownAccount_ = credentials->accountName;
            shownPairing_.clear();
            print("Signed in to Tamzil as " + platform::LogLineText::escaped(credentials->accountName) + ".\n");
        }
        return;
    }
    if (view_ == View::signedIn) {
        view_ = View::pairing;
        shownAccount_.reset();
        print("Signed out.\n");
        startPairing();
    }
    if (view_ == View::pairing) renderPairingLocked();
}

void TerminalForms::renderPairingLocked() {
    if (const auto& missing = application_.missingSettings(); !missing.empty()) {
        if (shownPairing_ == "missing settings") return;
        shownPairing_ = "missing settings";
        print("\n" + HostSettings::missingNotice(missing) + "\n");
        return;
    }
    const auto& coordinator = application_.sharedPairing();
    const auto state = coordinator.state();
    const auto code = coordinator.payloadCode();
    if ((state.phase == Phase::idle || state.phase == Phase::displaying) && !code) return;
    const std::string key = std::to_string(static_cast<int>(state.phase)) + "|" + state.text + "|" + code.value_or("");
    if (key == shownPairing_) return;
    shownPairing_ = key;
    std::string text;
    switch (state.phase) {
        case Phase::idle:
        case Phase::displaying: {
            text = "\nPair with your iPhone\nScan to sign this Mac in\n\n";
            if (const auto image = coordinator.qrImage()) {
                const int scale = identity::QRPairingCoordinator::qrScale;
                for (const auto& line : blockLines(modulesOf(image->pixels, image->size, scale), image->size / scale))
                    text += line + "\n";
            }
            text += "\nOn your iPhone: Tamzil → Add Environment → Scan QR.\n";
            text += "Pairing code (for the Tamzil web dashboard): " + *code + "\n";
            if (coordinator.secondsRemaining() >= 1) text += "Expires in " + coordinator.countdownText() + "\n";
            text += "Type e and Return to sign in with your e-mail and password instead.\n";
            break;
        }
        case Phase::redeeming: text = "Signing in…\n"; break;
        case Phase::paired: text = "Paired with " + state.text + "\n"; break;
        case Phase::failed: text = state.text + "\nType n and Return to try again.\n"; break;
        case Phase::expired: text = "Code expired\nType n and Return to generate a new code.\n"; break;
    }
    print(text);
}

std::optional<std::string> TerminalForms::readLine(const std::string& prompt, bool echo) {
    // Echo goes off before the prompt shows, so nothing typed at the prompt can appear.
    std::optional<EchoOff> quiet;
    if (!echo) quiet.emplace();
    if (!prompt.empty()) print(prompt);
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (!echo) print("\n");
    if (!read) return std::nullopt;
    return line;
}

void TerminalForms::readInput() {
    if (!application_.auth().credentials()) startPairing();
    for (;;) {
        const auto line = readLine("", true);
        if (!line) return;
        View view;
        {
            std::lock_guard lock(mutex_);
            view = view_;
        }
        if (view != View::pairing || !application_.missingSettings().empty()) continue;
        if (*line == "e") {
            {
                std::lock_guard lock(mutex_);
                view_ = View::signIn;
            }
            signInWithEmail();
        } else if (*line == "n") {
            startPairing();
        }
    }
}

void TerminalForms::signInWithEmail() {
    print("\nSign in to Tamzil (an empty e-mail returns to the pairing code)\n");
    for (;;) {
        const auto email = readLine("Email: ", true);
        if (!email) return;
        if (email->empty()) break;
        std::optional<std::string> password;
        do {
            password = readLine("Password: ", false);
            if (!password) return;
        } while (password->empty());
        auto auth = application_.authService();
        auto done = asio::co_spawn(application_.mainExecutor(), auth->login(*email, *password), asio::use_future);
        done.wait();
        if (auth->credentials()) return;
        print(platform::LogLineText::escaped(auth->lastError().value_or("Sign-in failed")) + "\n");
    }
    {
        std::lock_guard lock(mutex_);
        view_ = View::pairing;
        shownPairing_.clear();
        dirty_ = true;
        changed_.notify_all();
    }
    startPairing();
}

std::vector<bool> TerminalForms::modulesOf(const std::vector<unsigned char>& pixels, int size, int scale) {
    const int width = scale > 0 ? size / scale : 0;
    std::vector<bool> modules(static_cast<std::size_t>(width * width));
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            modules[static_cast<std::size_t>(y * width + x)] =
                pixels[static_cast<std::size_t>((y * scale + scale / 2) * size + x * scale + scale / 2)] < 128;
    return modules;
}

std::vector<std::string> TerminalForms::blockLines(const std::vector<bool>& modules, int width) {
    const auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return static_cast<bool>(modules[static_cast<std::size_t>(y * width + x)]);
    };
    std::vector<std::string> lines;
    for (int y = -quietZone; y < width + quietZone; y += 2) {
        std::string line;
        for (int x = -quietZone; x < width + quietZone; ++x) {
            const bool top = dark(x, y), bottom = dark(x, y + 1);
            line += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tamzil::app

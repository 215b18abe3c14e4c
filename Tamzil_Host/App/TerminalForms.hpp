// The signed-out views of a headless host as terminal forms: the pairing code and the e-mail sign-in.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::app {

class HostApplication;

// While no user is signed in, the terminal shows the shared pairing code (the
// copyable code, the QR in block characters and the expiry) and follows the
// coordinator's states; "e" switches to the e-mail form, which reads the
// password without echo and calls the same sign-in. Runs two threads of its
// own: one reads the terminal, one writes it.
class TerminalForms {
public:
    static std::unique_ptr<TerminalForms> start(HostApplication& application);
    ~TerminalForms();
    TerminalForms(const TerminalForms&) = delete;
    TerminalForms& operator=(const TerminalForms&) = delete;

    // Gives the terminal its echo back; the reading thread is left to end with the process.
    void stop();

    // The QR modules in block characters, two module rows to a line, with a
    // quiet zone; modules: one flag a module (true dark), width by width.
    static std::vector<std::string> blockLines(const std::vector<bool>& modules, int width);
    // The modules of a rendered code image (one byte a pixel, scale pixels a module).
    static std::vector<bool> modulesOf(const std::vector<unsigned char>& pixels, int size, int scale);

private:
    enum class View { pairing, signIn, signedIn };

    explicit TerminalForms(HostApplication& application);
    void readInput();
    void writeChanges();
    void renderLocked();
    void renderPairingLocked();
    void signInWithEmail();
    // Prints the prompt, then reads one line; with echo off the typed text never shows.
    std::optional<std::string> readLine(const std::string& prompt, bool echo);
    void print(const std::string& text);
    void startPairing();

    HostApplication& application_;
    int signInObserver_ = 0;
    int pairingObserver_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool dirty_ = true;
    bool stopping_ = false;
    View view_ = View::pairing;
    std::optional<std::string> shownAccount_;
    std::string shownPairing_;
    bool echoOff_ = false;
    std::mutex outputMutex_;

    std::thread writer_;
};

}  // namespace tamzil::app

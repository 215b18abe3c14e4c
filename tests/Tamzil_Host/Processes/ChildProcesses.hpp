// Test helpers: start a real child program and tell whether a pid still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tamzil::testing {

// Starts /bin/sh -c script with the given extra environment; the caller reaps it.
pid_t startShell(const std::string& script, const std::map<std::string, std::string>& extraEnvironment = {});
// True while /proc lists the pid and it is not a zombie.
bool isRunning(pid_t pid);
// Polls the condition every 10 ms until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));
// SIGKILL and reap, for clean-up.
void killAndReap(pid_t pid);

}  // namespace tamzil::testing

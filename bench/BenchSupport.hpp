// What the benchmarks share: libnats status checks, the process's CPU time, and whether a run is asked for beside glibc's defaults.
#pragma once

#include <nats/nats.h>
#include <sys/resource.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tamzil::bench {

inline void check(natsStatus status, const char* what) {
    if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

// User and system time of this process so far, in seconds.
inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// TAMZIL_BENCH_ALLOCATOR=glibc-defaults: the run leaves out the host's allocator setting, for a
// run beside one with it (a process-wide setting, so the two cannot share a process).
inline bool glibcDefaultsAsked() {
    const char* asked = std::getenv("TAMZIL_BENCH_ALLOCATOR");
    return asked && std::string(asked) == "glibc-defaults";
}

}  // namespace tamzil::bench

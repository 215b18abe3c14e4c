// What the bus benchmarks share: libnats status checks and the process's CPU time.
#pragma once

#include <nats/nats.h>
#include <sys/resource.h>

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

}  // namespace tamzil::bench

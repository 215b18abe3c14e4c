// The per-host sessions of local exchanges: at most 32, the oldest evicted first.
#pragma once

#include "Tamzil_Host/Preview/PreviewLocalSession.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::host {

class PreviewSessionCache {
public:
    static constexpr std::size_t limit = 32;

    explicit PreviewSessionCache(std::shared_ptr<PreviewLocalTrust> trust);

    // The process's cache, trusting "~/.portless/ca.pem" for local development hosts.
    static PreviewSessionCache& shared();

    // By the URL's host name, lower-cased (ports share a session). Eviction goes by
    // age of creation, not by use; an evicted session finishes its exchanges.
    std::shared_ptr<PreviewLocalSession> sessionForRequest(const PreviewLocalUrl& url);
    bool holds(const std::string& host) const;
    // The trust of every session (pipes open their own connections with it).
    PreviewLocalTrust& trust() { return *trust_; }
    const std::shared_ptr<PreviewLocalTrust>& sharedTrust() const { return trust_; }

private:
    std::shared_ptr<PreviewLocalTrust> trust_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PreviewLocalSession>> sessions_;
    std::deque<std::string> order_;
};

}  // namespace tamzil::host

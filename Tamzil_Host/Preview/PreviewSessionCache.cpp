// Keeps one local session per host name, evicting by age beyond 32.
#include "Tamzil_Host/Preview/PreviewSessionCache.hpp"

namespace tamzil::host {

PreviewSessionCache::PreviewSessionCache(std::shared_ptr<PreviewLocalTrust> trust) : trust_(std::move(trust)) {}

PreviewSessionCache& PreviewSessionCache::shared() {
    static auto* cache =
        new PreviewSessionCache(std::make_shared<PreviewLocalTrust>(PreviewLocalTrust::defaultAuthorityFile()));
    return *cache;
}

std::shared_ptr<PreviewLocalSession> PreviewSessionCache::sessionForRequest(const PreviewLocalUrl& url) {
    const auto key = previewLowered(url.host);
    std::lock_guard lock(mutex_);
    if (const auto found = sessions_.find(key); found != sessions_.end()) return found->second;
    auto session = std::make_shared<PreviewLocalSession>(trust_);
    sessions_.emplace(key, session);
    const bool full = order_.size() >= limit;
    order_.push_back(key);
    if (full && order_.front() != key) {
        const auto oldest = order_.front();
        order_.pop_front();
        sessions_.at(oldest)->invalidate();
        sessions_.erase(oldest);
    }
    return session;
}

bool PreviewSessionCache::holds(const std::string& host) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(previewLowered(host));
}

}  // namespace tamzil::host

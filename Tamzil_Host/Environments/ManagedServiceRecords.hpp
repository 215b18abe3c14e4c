// Which terminal session runs which managed workspace service in this run of the host.
#pragma once

#include "Platform/Instances/HostInstanceMark.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::host {

struct StartedService {
    std::string sessionId;
    std::int64_t startedAtMs = 0;
    std::string root;
};

// The map from managed id to started service under one lock. Nothing else is
// done while the lock is held; callers log and call terminals afterwards.
class ManagedServiceRecords {
public:
    static constexpr const char* managedIdVariable = "TAMZIL_MANAGED_ID";
    static constexpr const char* hostInstanceVariable = HostInstance::variable;

    // "environment:" + root + ":", the start of the workspace's ids in their plain form.
    static std::string workspacePrefix(const std::string& root);
    // "environment:" + root + ":" + name; when either holds ":", both with ":" and "%"
    // escaped, joined by "::", so neighbouring workspaces never share an id.
    static std::string managedId(const std::string& root, const std::string& name);
    // The service name of a managed id of the workspace, or nothing for another workspace's id.
    static std::optional<std::string> serviceNameIn(const std::string& managedId, const std::string& root);
    // The host instance's id (HostInstance), its mark taken first: no service carries an id
    // whose mark is not held yet.
    static const std::string& hostInstanceId();
    // The mark of that id, held for the life of the process: while it is held, other hosts'
    // boot reconciles leave the services carrying the id alone.
    static const platform::HostInstanceMark& hostInstanceMark();

    std::optional<StartedService> find(const std::string& managedId) const;
    void store(const std::string& managedId, StartedService service);
    std::optional<StartedService> remove(const std::string& managedId);
    // Removes the first record naming the session; its managed id and record.
    std::optional<std::pair<std::string, StartedService>> removeSession(const std::string& sessionId);
    std::optional<std::string> managedIdForSession(const std::string& sessionId) const;
    // Names of the workspace's recorded services (the prefix removed).
    std::set<std::string> runningNames(const std::string& root) const;
    // Removes and returns the workspace's records, all of them or those of the given ids.
    std::vector<std::pair<std::string, StartedService>> takeWorkspace(const std::string& root,
                                                                      const std::optional<std::set<std::string>>& ids);

    // Removes the record of an ended terminal session and tells the listener
    // (managed id, record) after the lock is released; nothing for other sessions.
    void sessionExited(const std::string& sessionId);
    void setExitListener(std::function<void(const std::string&, const StartedService&)> listener);

    // Two checks of one service never start it twice: a start holds its id until it has finished.
    bool beginStart(const std::string& managedId);
    void endStart(const std::string& managedId);

private:
    mutable std::mutex lock_;
    std::map<std::string, StartedService> services_;
    std::set<std::string> starting_;
    std::function<void(const std::string&, const StartedService&)> exitListener_;
};

}  // namespace tamzil::host

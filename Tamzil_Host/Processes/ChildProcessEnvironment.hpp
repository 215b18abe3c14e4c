// The environment every child program of the host gets: the user's tool folders ahead of the inherited PATH.
#pragma once

#include <map>
#include <string>

namespace tamzil::host {

using EnvironmentMap = std::map<std::string, std::string>;

// The host's own environment as a map.
EnvironmentMap hostEnvironment();

// The host's environment with PATH led by the per-user and package-manager
// tool folders (each kept once, first place wins), HOME added when missing, and the host
// instance's id (HostInstance::variable) set to this host's.
EnvironmentMap childProcessEnvironment();
// The same rule over a given environment; homeDirectory stands in for a missing HOME.
EnvironmentMap childProcessEnvironment(EnvironmentMap inherited, const std::string& homeDirectory);

// The user's home directory from the account database (not from HOME).
const std::string& homeDirectoryPath();

}  // namespace tamzil::host

// This host process's instance: the id every child it starts carries in its environment, and the mark that says the host lives.
#pragma once

#include "Platform/Instances/HostInstanceMark.hpp"

#include <string>

namespace tamzil::host {

// The one identity of a run of the host. Every child the host starts carries `variable` set to
// the id (the spawns put it there, over any value the host itself inherited), so that the work of
// one host is told from another's (the environment services' boot reconcile). The quit does not go
// by it: it ends what descends from the host (HeldDescendants), as an environment can be handed on
// to processes the host never started.
class HostInstance {
public:
    static constexpr const char* variable = "TAMZIL_HOST_INSTANCE";

    // A random upper-case UUID made once per host process, without touching the disk.
    static const std::string& id();
    // The mark of that id: taken (a file in the home) at the first call, held for the life of the
    // process. While it is held, other hosts' boot reconciles leave the services carrying the id alone.
    static const platform::HostInstanceMark& mark();
    // "variable=id", the entry of the environment a child of this host carries.
    static const std::string& environmentEntry();
};

}  // namespace tamzil::host

// The programs' switch for the disk call filter: each call it traps is logged once and carried out.
#pragma once

namespace tamzil::app {

// With TAMZIL_DISK_CALL_FILTER=log in its environment the program puts its loop threads under the
// disk call filter (Platform/Threads/DiskCallFilter) and logs each call it traps once, by call and
// path, with the thread: "disk call on a thread that calls share". The call then goes on as asked.
class TrappedDiskCallLog {
public:
    // Before the process starts its threads; nothing without the switch.
    static void enableWhenAsked();
};

}  // namespace tamzil::app

// The test programs' check of disk calls on marked threads: where its findings go.
#pragma once

namespace tamzil::testing {

// Told of each disk call made on a thread that DiskCallRestriction marked: the call's name, the
// path it names or that its descriptor stands for, and the thread's role. Called on that thread.
using DiskCallReporter = void (*)(const char* call, const char* path, const char* role);

// From now on, this process (not a child forked from it) tells `reporter`; until then nothing is
// checked, so a helper program started from a test program's own main checks nothing.
void reportDiskCallsTo(DiskCallReporter reporter);

}  // namespace tamzil::testing

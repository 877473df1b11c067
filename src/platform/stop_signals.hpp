// The signals that ask the program to stop (SIGTERM, SIGINT, SIGHUP), heard on
// a thread of their own: no thread that code outside the program may hold (the
// GTK thread inside the web engine, a thread waiting on a bus) stands between
// a signal and the stop it asks for.
#pragma once

#include <functional>

namespace platform {

// From this call on, each SIGTERM, SIGINT or SIGHUP the process receives runs
// `heard(signal_number)` on a thread of the process's own, one signal after
// the other (the signal handler itself only writes to a pipe). The thread is
// never joined: it ends with the process. Once per process; a later call
// changes nothing. False when the pipe or the thread cannot be made, with the
// signals left as they were.
bool hear_stop_signals(std::function<void(int)> heard);

}  // namespace platform

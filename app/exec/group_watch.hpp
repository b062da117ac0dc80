// Ends the process groups of the runs in progress when the application ends,
// however it ends: a crash or a kill -9 included, where no code of ours runs.
#pragma once

#include <sys/types.h>

namespace zarn::group_watch {

// A small process forked from the application at the first call, in a
// process group of its own, holding nothing of the application but one end of
// a socket. The application tells it which groups its runs lead; when the
// socket's other end closes (the application exited, was killed, or replaced
// itself by exec), it sends SIGKILL to every group still watched and exits.
// A parent-death signal would not do: it reaches only the direct child, not
// what that child started, and it fires when the spawning thread ends.
//
// Thread-safe. Messages never block the caller: when the watcher cannot take
// one (gone, or not reading), watching stops for the rest of the run, and the
// kill of every group at a clean exit still applies.

// Starts the watcher unless it runs already. A run calls it before it starts
// its child, so that the child is watched a moment after it starts, never
// only once a whole process has been forked.
void start();

// Starts watching `group` (the pid of a run's child, which leads the group).
// Starts the watcher on first use.
void watch(pid_t group);

// Stops watching `group`. Called before the run's child is reaped, so that
// the watcher never signals a group id the system may have handed on.
void unwatch(pid_t group);

// The watcher's pid, 0 when it could not be started (or before first use).
pid_t watcher_pid();

}  // namespace zarn::group_watch

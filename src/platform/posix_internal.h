// What the POSIX platform files share among themselves: the programs and the
// half-written file that the stop signals clean up (signals_posix.cc).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tovelmark {

// Records the process group of a program a module started, so a stop signal
// can end it; -1 when every slot is taken (the program then runs as before,
// bounded by its own time limit). The caller blocks the stop signals on its
// thread from the start of the program until this returns.
int track_process_group(pid_t group);
// Once the program has ended, before it is reaped.
void untrack_process_group(int slot);
// True once a server's stop signal has come: a program started after it is
// ended by its caller at once.
bool stop_signal_received();

// Blocks (and restores) the stop signals on the calling thread.
struct StopSignalsBlocked {
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The temporary file of a write in progress, removed by a stop signal that
// ends the process. One at a time: false when another is recorded.
bool track_temporary_file(const char* path);
void untrack_temporary_file();

}  // namespace tovelmark

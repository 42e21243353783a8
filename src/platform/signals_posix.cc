// POSIX form of the stop signals. A command that runs to its end and a server
// both end the programs their modules started when SIGINT, SIGTERM or SIGHUP
// comes: each such program runs in a process group of its own, out of reach
// of the terminal's signals, and would otherwise run on, reparented, with no
// time limit. What the handlers touch is kept in lock-free atomics and fixed
// buffers, and they call only async-signal-safe functions.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace tovelmark {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Programs run at the same time: one per worker thread at most, with room
// to spare for a server and a daemon in one process.
constexpr int kGroupSlots = 256;
std::atomic<pid_t> g_groups[kGroupSlots];
std::atomic<bool> g_stopping{false};
std::atomic<int>* g_stop_flag = nullptr;

// One temporary file; writes happen on the thread that runs the command.
constexpr size_t kTempPathMax = 4096;
char g_temp_path[kTempPathMax];
// 0 free, 1 being filled, 2 recorded.
std::atomic<int> g_temp_state{0};

static_assert(std::atomic<pid_t>::is_always_lock_free, "the handlers need lock-free atomics");
static_assert(std::atomic<int>::is_always_lock_free, "the handlers need lock-free atomics");

void end_tracked_groups() {
  for (auto& slot : g_groups) {
    pid_t group = slot.load();
    if (group > 0) kill(-group, SIGKILL);
  }
}

void on_interrupt(int signal_number) {
  const int saved = errno;
  end_tracked_groups();
  if (g_temp_state.load() == 2) unlink(g_temp_path);
  // The process ends as the signal would have ended it (the shell sees the
  // same status), once the handler returns and the signal is unblocked.
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
  errno = saved;
}

void on_stop(int) {
  const int saved = errno;
  g_stopping.store(true);
  if (g_stop_flag) g_stop_flag->store(1);
  end_tracked_groups();
  errno = saved;
}

// With `keep_ignored`, a signal the process was started with ignored
// (nohup, a background job of a shell without job control) stays ignored.
void install(int signal_number, void (*handler)(int), bool keep_ignored) {
  struct sigaction old;
  if (keep_ignored && sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Every stop signal waits while one is handled.
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  sigaction(signal_number, &sa, nullptr);
}

}  // namespace

int track_process_group(pid_t group) {
  for (int i = 0; i < kGroupSlots; ++i) {
    pid_t expected = 0;
    if (g_groups[i].compare_exchange_strong(expected, group)) return i;
  }
  return -1;
}

void untrack_process_group(int slot) {
  if (slot >= 0 && slot < kGroupSlots) g_groups[slot].store(0);
}

bool stop_signal_received() { return g_stopping.load(); }

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t block;
  sigemptyset(&block);
  for (int s : kStopSignals) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool track_temporary_file(const char* path) {
  size_t n = strlen(path);
  if (n >= kTempPathMax) return false;
  int expected = 0;
  if (!g_temp_state.compare_exchange_strong(expected, 1)) return false;
  memcpy(g_temp_path, path, n + 1);
  g_temp_state.store(2);
  return true;
}

void untrack_temporary_file() { g_temp_state.store(0); }

void install_interrupt_cleanup() {
  // A signal that would not have ended the process does not now either.
  for (int s : kStopSignals) install(s, on_interrupt, true);
  // A write past the file size limit fails (and is reported, its temporary
  // file removed) instead of killing the process halfway.
  signal(SIGXFSZ, SIG_IGN);
}

void install_stop_signals(std::atomic<int>* flag) {
  g_stop_flag = flag;
  // A server stops on SIGINT and SIGTERM however it was started (a script's
  // background server included); SIGHUP is left ignored under nohup.
  install(SIGINT, on_stop, false);
  install(SIGTERM, on_stop, false);
  install(SIGHUP, on_stop, true);
  signal(SIGPIPE, SIG_IGN);
}

namespace {
sigset_t g_pipe_held_mask;
bool g_pipe_held = false;
}  // namespace

void pipe_signal_hold() {
  if (g_pipe_held) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  g_pipe_held = pthread_sigmask(SIG_BLOCK, &pipe, &g_pipe_held_mask) == 0;
}

void pipe_signal_release() {
  if (!g_pipe_held) return;
  g_pipe_held = false;
  // A SIGPIPE that waits is delivered here.
  pthread_sigmask(SIG_SETMASK, &g_pipe_held_mask, nullptr);
}

}  // namespace tovelmark

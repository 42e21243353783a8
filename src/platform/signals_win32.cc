// Windows form of the stop signals. Ctrl+C and Ctrl+Break in the console, the
// console closing, and the C runtime's SIGINT and SIGTERM: a command that
// runs to its end ends the programs its modules started (each runs in a job
// object of its own) and removes a half-written output file before the
// process ends; a server sets its stop flag and ends those programs, so it
// stops without waiting for them.
#include "platform/win32_internal.h"
// After windows.h.
#include <csignal>
#include <cwchar>

namespace tovelmark {

namespace {

constexpr int kJobSlots = 256;
std::atomic<HANDLE> g_jobs[kJobSlots];
std::atomic<bool> g_stopping{false};
std::atomic<int>* g_stop_flag = nullptr;

constexpr size_t kTempPathMax = 32768;
wchar_t g_temp_path[kTempPathMax];
// 0 free, 1 being filled, 2 recorded.
std::atomic<int> g_temp_state{0};

void end_tracked_jobs() {
  for (auto& slot : g_jobs) {
    HANDLE job = slot.load();
    if (job) TerminateJobObject(job, 1);
  }
}

void clean_up_for_exit() {
  end_tracked_jobs();
  if (g_temp_state.load() == 2) DeleteFileW(g_temp_path);
}

// Console events arrive on a thread of their own. FALSE hands the event on
// to the system's handler, which ends the process.
BOOL WINAPI on_interrupt_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT)
    clean_up_for_exit();
  return FALSE;
}

void on_interrupt_signal(int signal_number) {
  clean_up_for_exit();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void stop(DWORD) {
  g_stopping.store(true);
  if (g_stop_flag) g_stop_flag->store(1);
  end_tracked_jobs();
}

// The workers see the flag within half a second and the server cleans up;
// a console being closed waits for that, up to the system's own limit.
BOOL WINAPI on_stop_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop(event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop(event);
      Sleep(1500);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_stop_signal(int signal_number) {
  stop(0);
  // The C runtime resets a handler once it has run.
  std::signal(signal_number, on_stop_signal);
}

}  // namespace

int track_job(HANDLE job) {
  for (int i = 0; i < kJobSlots; ++i) {
    HANDLE expected = nullptr;
    if (g_jobs[i].compare_exchange_strong(expected, job)) return i;
  }
  return -1;
}

void untrack_job(int slot) {
  if (slot >= 0 && slot < kJobSlots) g_jobs[slot].store(nullptr);
}

bool stop_signal_received() { return g_stopping.load(); }

bool track_temporary_file(const wchar_t* path) {
  size_t n = std::wcslen(path);
  if (n >= kTempPathMax) return false;
  int expected = 0;
  if (!g_temp_state.compare_exchange_strong(expected, 1)) return false;
  std::wmemcpy(g_temp_path, path, n + 1);
  g_temp_state.store(2);
  return true;
}

void untrack_temporary_file() { g_temp_state.store(0); }

void install_interrupt_cleanup() {
  SetConsoleCtrlHandler(on_interrupt_event, TRUE);
  std::signal(SIGINT, on_interrupt_signal);
  std::signal(SIGTERM, on_interrupt_signal);
}

void install_stop_signals(std::atomic<int>* flag) {
  g_stop_flag = flag;
  // Handlers run last-installed first: the server's answers before the
  // one-shot cleanup would end the process.
  SetConsoleCtrlHandler(on_stop_event, TRUE);
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

// Windows has no signal for a reader that has gone: the write just fails.
void pipe_signal_hold() {}
void pipe_signal_release() {}

}  // namespace tovelmark

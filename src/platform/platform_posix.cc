// POSIX form of the platform operations.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace tovelmark {

void heap_keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  // Large buffers from the main heap are reused; fresh mappings are not.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedSize));
}

void heap_prefer_huge_pages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t b = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void exit_at_once(const char* text, size_t n, int code) {
  ssize_t ignored = write(2, text, n);
  (void)ignored;
  _exit(code);
}

void console_start() {}

FILE* open_file_utf8(const char* path, const char* mode) {
  if (!path || !*path) return nullptr;
  return std::fopen(path, mode);
}

char* platform_full_path(Arena& arena, const char* path) {
  if (path_is_absolute(path)) return path_normalize(arena, path);
  std::vector<char> cwd(PATH_MAX + 1);
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return path_normalize(arena, path);
    cwd.resize(cwd.size() * 2);
  }
  return path_join(arena, cwd.data(), path);
}

char* platform_real_path(Arena& arena, const char* path) {
  if (!path || !*path) return nullptr;
  char* real = realpath(path, nullptr);
  if (!real) return nullptr;
  char* copy = arena_strdup(arena, real);
  std::free(real);
  return copy;
}

int link_status(const char* path, bool* owned) {
  struct stat st;
  if (!path || !*path || lstat(path, &st) != 0) return -1;
  if (owned) *owned = st.st_uid == geteuid();
  return S_ISLNK(st.st_mode) ? 1 : 0;
}

bool is_plain_file(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t standard_input_file_size() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

const char* system_config_path() { return "/etc/tovel/tovelmark/config.json"; }

char* env_get(const char* name) {
  const char* value = std::getenv(name);
  return value ? heap_strdup(value) : nullptr;
}

int file_status(const char* path, int* is_dir) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return -1;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  return 0;
}

int list_directory(const char* directory, int (*callback)(const char* name, void* user), void* user) {
  DIR* dir = opendir(directory && *directory ? directory : ".");
  if (!dir) return -1;
  int result = 0;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (callback(name, user) != 0) {
      result = 1;
      break;
    }
  }
  closedir(dir);
  return result;
}

int make_directories(const char* path, bool private_mode) {
  if (!path || !*path) return -1;
  mode_t mode = private_mode ? 0700 : 0777;
  std::string_view whole(path);
  std::vector<char> prefix(whole.begin(), whole.end());
  prefix.push_back('\0');
  auto make = [&](size_t end) -> int {
    char saved = prefix[end];
    prefix[end] = '\0';
    int rc = mkdir(prefix.data(), mode);
    int err = errno;
    prefix[end] = saved;
    if (rc == 0) return 0;
    if (err == EEXIST) {
      struct stat st;
      // Something that is not a directory in the way is a failure.
      char keep = prefix[end];
      prefix[end] = '\0';
      int ok = stat(prefix.data(), &st) == 0 && S_ISDIR(st.st_mode);
      prefix[end] = keep;
      return ok ? 0 : -1;
    }
    return -1;
  };
  for (size_t i = 1; i < whole.size(); ++i) {
    if (whole[i] != '/' && whole[i] != '\\') continue;
    if (i == 2 && whole[1] == ':') continue;
    if (whole[i - 1] == '/' || whole[i - 1] == '\\') continue;
    if (make(i) != 0) return -1;
  }
  return make(whole.size());
}

int remove_file(const char* path) { return unlink(path); }

int open_url(const char* url) {
  // xdg-open in a new session with its output discarded, not waited for
  // beyond its own start.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char program[] = "xdg-open";
  std::string address(url ? url : "");
  char* argv[] = {program, address.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  // Reap it from a detached thread so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return 0;
}

uint32_t current_pid() { return static_cast<uint32_t>(getpid()); }

uint64_t tick_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
// Base name of the executable behind /proc/<pid>/exe; empty when unknown.
std::string exe_base_name(const char* proc_link) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(proc_link, buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string target(buf.data(), static_cast<size_t>(n));
  // A replaced binary reads "name (deleted)".
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A child of ours that has ended is reaped here; a zombie of another
  // parent counts as gone as well.
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512];
  bool zombie = false;
  if (std::fgets(line, sizeof line, f)) {
    const char* close = std::strrchr(line, ')');
    zombie = close && close[1] == ' ' && close[2] == 'Z';
  }
  std::fclose(f);
  return zombie;
}
}  // namespace

int process_is_server_program(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH ? 0 : -1;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%lld/exe", static_cast<long long>(pid));
  std::string theirs = exe_base_name(link);
  if (theirs.empty()) return process_gone(static_cast<pid_t>(pid)) ? 0 : -1;
  std::string ours = exe_base_name("/proc/self/exe");
  if (ours.empty()) return -1;
  return theirs == ours ? 1 : 0;
}

int terminate_process(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return 1;
  pid_t p = static_cast<pid_t>(pid);
  if (kill(p, 0) != 0) return errno == ESRCH ? 1 : -1;
  if (process_gone(p)) return 1;
  if (kill(p, SIGTERM) != 0) return errno == ESRCH ? 1 : -1;
  uint64_t start = tick_ms();
  while (tick_ms() - start < 2000) {
    if (process_gone(p)) return 0;
    sleep_ms(10);
  }
  if (kill(p, SIGKILL) != 0) return errno == ESRCH ? 0 : -1;
  start = tick_ms();
  while (tick_ms() - start < 2000) {
    if (process_gone(p)) return 0;
    sleep_ms(10);
  }
  return -1;
}

int run_worker_pool(int count, void (*worker)(void* argument), void* argument) {
  if (!worker) return -1;
  if (count <= 0) count = 1;
  if (count > kMaxWorkers) count = kMaxWorkers;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count - 1));
  for (int i = 1; i < count; ++i) {
    try {
      threads.emplace_back(worker, argument);
    } catch (...) {
      break;  // stop starting threads when the system refuses one
    }
  }
  worker(argument);
  for (std::thread& t : threads) t.join();
  return 0;
}

namespace {
std::atomic<int>* g_stop_flag = nullptr;
void on_stop_signal(int) {
  if (g_stop_flag) g_stop_flag->store(1);
}
}  // namespace

void install_stop_signals(std::atomic<int>* flag) {
  g_stop_flag = flag;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace tovelmark

// POSIX form of the platform operations.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace tovelmark {

void heap_keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  // Large buffers from the main heap are reused; fresh mappings are not.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedSize));
}

// The threads' heaps give back their top only when a free leaves more than
// the trim threshold there; a trim alone does not reach it.
void heap_keep_at_most(size_t bytes) { mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)); }

void heap_return_free_memory() { malloc_trim(0); }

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

FILE* open_plain_file(const char* path, int32_t* status) {
  int32_t ignored;
  if (!status) status = &ignored;
  *status = READ_CANNOT_OPEN;
  if (!path || !*path) return nullptr;
  // Not blocking: opening a pipe would wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *status = S_ISDIR(st.st_mode) ? READ_DIRECTORY : READ_NOT_PLAIN;
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return nullptr;
  }
  *status = READ_OPENED;
  return f;
}

int64_t open_file_size(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {

bool write_all(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The path a chain of links ends at (the path itself when it is no link),
// whether or not something exists there.
std::string follow_links(const char* path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;
    std::string_view next(target.data(), static_cast<size_t>(n));
    if (next[0] == '/') {
      current.assign(next);
    } else {
      // Relative to the link's own folder.
      size_t slash = current.rfind('/');
      current.erase(slash == std::string::npos ? 0 : slash + 1);
      current.append(next);
    }
  }
  return current;
}

// The temporary twin of `target`: a hidden name in the same directory, so
// the rename stays on one file system. Made exclusively and never through a
// link planted at its name.
int create_temporary(const std::string& target, mode_t mode, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Room for the suffix within the longest name a folder allows.
  if (base.size() > 200) base.resize(200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    const uint64_t salt = tick_ms() * 2654435761u + static_cast<uint64_t>(attempt);
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%llx.tmp", static_cast<long>(getpid()), counter.fetch_add(1),
                  static_cast<unsigned long long>(salt));
    temp->assign(dir).append(".").append(base).append(suffix);
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int32_t write_file_replacing(const char* path, const void* bytes, size_t n, int32_t flags) {
  if (!path || !*path) return WRITE_CANNOT_CREATE;
  const bool follow = (flags & WRITE_NO_FOLLOW) == 0;
  const bool replace = (flags & WRITE_NO_REPLACE) == 0;
  const std::string target = follow ? follow_links(path) : std::string(path);

  struct stat st;
  const bool exists = lstat(target.c_str(), &st) == 0;
  if (exists && !replace) return WRITE_EXISTS;
  if (exists && S_ISDIR(st.st_mode)) return WRITE_CANNOT_CREATE;
  // A plain file that may not be written is not replaced either.
  const bool plain = exists && S_ISREG(st.st_mode);
  if (plain && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return WRITE_CANNOT_CREATE;
  auto write_in_place = [&]() -> int32_t {
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return WRITE_CANNOT_CREATE;
    bool ok = write_all(fd, bytes, n);
    if (close(fd) != 0) ok = false;
    return ok ? WRITE_DONE : WRITE_FAILED;
  };
  // A device or a pipe cannot be replaced: it is written as it is.
  if (exists && follow && !plain) return write_in_place();

  // A new file gets the usual mode (the umask applies); a replaced one keeps
  // the mode it had.
  std::string temp;
  int fd = -1;
  int create_errno = 0;
  bool tracked = false;
  {
    // Recorded before a stop signal can end us, so that one removes it.
    // (Another write recorded already, on a server's thread, leaves this one
    // unrecorded.)
    StopSignalsBlocked blocked;
    fd = create_temporary(target, plain ? (st.st_mode & 07777) : 0666, &temp);
    create_errno = errno;
    if (fd >= 0) tracked = track_temporary_file(temp.c_str());
  }
  if (fd < 0) {
    // A folder we may not write, holding a file we may: written in place, as
    // without the temporary file.
    if (plain && follow && (create_errno == EACCES || create_errno == EPERM)) return write_in_place();
    return WRITE_CANNOT_CREATE;
  }
  bool ok = write_all(fd, bytes, n);
  if (ok && plain && fchmod(fd, st.st_mode & 07777) != 0) ok = false;
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  int32_t outcome = ok ? WRITE_DONE : WRITE_FAILED;
  bool temp_left = true;
  if (ok && replace) {
    if (rename(temp.c_str(), target.c_str()) == 0) {
      temp_left = false;
    } else {
      outcome = WRITE_FAILED;
    }
  } else if (ok) {
    // Never over something that appeared meanwhile.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      temp_left = false;
    } else if (errno == EEXIST) {
      outcome = WRITE_EXISTS;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without that rename: a hard link is just as strict.
      if (link(temp.c_str(), target.c_str()) != 0) outcome = errno == EEXIST ? WRITE_EXISTS : WRITE_FAILED;
    } else {
      outcome = WRITE_FAILED;
    }
  }
  if (temp_left) unlink(temp.c_str());
  if (tracked) untrack_temporary_file();
  return outcome;
}

int file_trust(const char* path, const char** reason) {
  if (reason) *reason = nullptr;
  struct stat link, file;
  if (!path || !*path || lstat(path, &link) != 0 || stat(path, &file) != 0) return -1;
  const uid_t me = geteuid();
  auto foreign = [me](const struct stat& s) { return s.st_uid != me && s.st_uid != 0; };
  const char* why = nullptr;
  if (foreign(link) || foreign(file)) {
    why = "it belongs to another user";
  } else if (file.st_mode & S_IWOTH) {
    why = "other users may write it";
  }
  if (reason) *reason = why;
  return why ? 1 : 0;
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

bool standard_streams_may_meet() {
  struct stat out, err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return true;
  if (out.st_dev != err.st_dev || out.st_ino != err.st_ino) return false;
  // Both thrown away: no order to see.
  struct stat null;
  return !(S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           null.st_rdev == out.st_rdev);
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

int make_directory(const char* path) {
  if (!path || !*path) return -1;
  if (mkdir(path, 0777) == 0) return 0;
  return errno == EEXIST ? 1 : -1;
}

int rename_path(const char* from, const char* to) { return rename(from, to); }

int exchange_paths(const char* a, const char* b) {
#if defined(RENAME_EXCHANGE)
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
  (void)a;
  (void)b;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {
// nftw has no user pointer; the walk of one remove_tree runs on one thread.
thread_local bool t_remove_failed = false;

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = type == FTW_DP ? rmdir(path) : unlink(path);
  if (rc != 0) t_remove_failed = true;
  return 0;  // go on with the rest
}
}  // namespace

int remove_tree(const char* path) {
  if (!path || !*path) return -1;
  t_remove_failed = false;
  // Depth first (contents before their directory), links as themselves,
  // nothing on another file system.
  if (nftw(path, remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return -1;
  return t_remove_failed ? -1 : 0;
}

int make_hard_link(const char* existing, const char* link_path) { return link(existing, link_path); }

int copy_file(const char* from, const char* to, char** error) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (error) *error = os_error_message("open");
    return -1;
  }
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    if (error) *error = os_error_message("open");
    close(in);
    return -1;
  }
  const char* failed = nullptr;
  // In the kernel where it can (no copy through user memory; a clone on
  // file systems that share blocks), else through a buffer.
  bool by_range = true;
  for (;;) {
    ssize_t n = by_range ? copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0) : -1;
    if (n < 0 && by_range && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
      by_range = false;
      continue;
    }
    if (!by_range) {
      char buffer[65536];
      n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = "read";
        break;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = "write";
          break;
        }
        done += w;
      }
      if (failed) break;
    } else if (n < 0) {
      if (errno == EINTR) continue;
      failed = "copy_file_range";
      break;
    }
    if (n == 0) break;
  }
  if (!failed) {
    // The copy's time is the original's: a later run can tell an unchanged
    // file by its size and time.
    struct stat st;
    if (fstat(in, &st) == 0) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(out, times);
    }
  }
  if (failed && error) *error = os_error_message(failed);
  close(in);
  if (close(out) != 0 && !failed) {
    failed = "close";
    if (error) *error = os_error_message(failed);
  }
  return failed ? -1 : 0;
}

int same_file(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return -1;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int file_stamp(const char* path, int64_t* size, int64_t* modified_ns) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return -1;
  if (size) *size = static_cast<int64_t>(st.st_size);
  if (modified_ns) *modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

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

int processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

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

}  // namespace tovelmark

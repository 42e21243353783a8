// POSIX form of run_process: posix_spawn with three pipes, poll on them, and
// the program in a process group of its own so that a time limit ends it
// together with everything it started.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace tovelmark {

namespace {

constexpr size_t kReadChunk = 65536;
// Without a way to wait for the child's end itself, the loop looks again at
// least this often while the program is silent.
constexpr int kPollSliceMs = 10;

struct Pipe {
  int fd[2] = {-1, -1};
};

void close_fd(int& fd) {
  if (fd >= 0) {
    while (close(fd) != 0 && errno == EINTR) {
    }
    fd = -1;
  }
}

// A pipe end that landed on 0, 1 or 2 (the caller has closed its own standard
// streams) would be overwritten by the child's redirections; move it above.
bool lift_above_std(int& fd) {
  if (fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close_fd(fd);
  fd = moved;
  return true;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A descriptor (close-on-exec) that becomes readable when the process ends,
// or -1 where the system has none.
int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

// True once the child has ended; it stays unreaped, so its pid (and with it
// its process group id) cannot be given to another process meanwhile.
bool child_has_ended(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

constexpr int kNoStatus = -1;

// The exit code, or kNoStatus when the system gives none.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNoStatus;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: a failure like any non-zero exit, numbered as the
  // shell numbers it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kNoStatus;
}

// Collects what one output pipe delivers. Standard error is kept only as far
// as the error text can use it, but is read to its end so the program never
// blocks on a full pipe.
struct Collector {
  int fd = -1;
  TextBuf text{};
  size_t keep = SIZE_MAX;
  // Past this many bytes the program is ended (0: no limit).
  size_t limit = 0;
  bool over_limit = false;

  // Keeps as much of n bytes read as `keep` allows.
  void take(const char* buf, size_t n) {
    if (limit && n > limit - text.length) {
      over_limit = true;
      return;
    }
    size_t room = text.length < keep ? keep - text.length : 0;
    textbuf_append(&text, buf, n < room ? n : room);
  }

  // Reads once; false when the pipe has reached its end (or failed).
  bool read_once(char* buf) {
    ssize_t n = read(fd, buf, kReadChunk);
    if (n > 0) {
      take(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    close_fd(fd);
    return false;
  }

  // Takes everything already in the pipe without waiting for more: a
  // program's own children may keep the pipe open after it has ended.
  void drain(char* buf) {
    while (fd >= 0 && !over_limit) {
      ssize_t n = read(fd, buf, kReadChunk);
      if (n > 0) {
        take(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fd(fd);
    }
  }
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end
// this whole process. It is blocked on this thread while the input is
// written, and a SIGPIPE raised here is taken back before it is unblocked.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

char* os_error_message(const char* operation) {
  char text[512];
  std::snprintf(text, sizeof text, "%s failed (error %lu)", operation ? operation : "",
                static_cast<unsigned long>(errno));
  return heap_strdup(text);
}

void shell_command_argv(const char* command_line, const char* argv[4]) {
  argv[0] = "/bin/sh";
  argv[1] = "-c";
  argv[2] = command_line;
  argv[3] = nullptr;
}

void run_process(const char* working_dir, const char* const* argv, const char* input, size_t input_length,
                 int timeout_ms, size_t error_keep, size_t output_limit, ProcessRun* run) {
  run->end = PROCESS_NOT_STARTED;
  run->exit_code = 0;
  textbuf_init(&run->output);
  textbuf_init(&run->errors);
  run->failure = nullptr;
  if (!input) input_length = 0;

  // The parent's ends and the child's ends are all close-on-exec; the child
  // gets its three through the redirections alone, so concurrent runs on
  // other threads never inherit each other's pipes.
  Pipe pipes[3];
  auto close_all = [&]() {
    for (Pipe& p : pipes) {
      close_fd(p.fd[0]);
      close_fd(p.fd[1]);
    }
  };
  for (Pipe& p : pipes) {
    if (pipe2(p.fd, O_CLOEXEC) != 0 || !lift_above_std(p.fd[0]) || !lift_above_std(p.fd[1])) {
      int saved = errno;
      close_all();
      errno = saved;
      run->failure = os_error_message("pipe");
      return;
    }
  }
  int& child_in = pipes[0].fd[0];
  int& parent_in = pipes[0].fd[1];
  int& parent_out = pipes[1].fd[0];
  int& child_out = pipes[1].fd[1];
  int& parent_err = pipes[2].fd[0];
  int& child_err = pipes[2].fd[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (working_dir && *working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir);
  posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  posix_spawn_file_actions_adddup2(&actions, child_err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else this process has open (a server's sockets, files of
  // other libraries) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  // Its own process group, so a time-out ends the program and whatever it
  // started; default signal dispositions and an empty mask, so a SIGPIPE
  // that a server ignores is not ignored by the module too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);

  pid_t pid = -1;
  int rc;
  int group_slot = -1;
  {
    // A stop signal handled on this thread between the start and the
    // record would miss the program; it waits until the record is made.
    StopSignalsBlocked blocked;
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
    if (rc == 0) group_slot = track_process_group(pid);
  }
  // A server's stop came first (on another thread): the program goes at once.
  if (rc == 0 && stop_signal_received()) kill(-pid, SIGKILL);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(child_in);
  close_fd(child_out);
  close_fd(child_err);
  if (rc != 0) {
    close_all();
    errno = rc;
    run->failure = os_error_message("posix_spawn");
    return;
  }

  set_nonblocking(parent_out);
  set_nonblocking(parent_err);
  set_nonblocking(parent_in);
  if (input_length == 0) close_fd(parent_in);

  Collector out;
  out.fd = parent_out;
  out.limit = output_limit;
  parent_out = -1;
  Collector err;
  err.fd = parent_err;
  err.keep = error_keep;
  parent_err = -1;
  textbuf_init(&out.text);
  textbuf_init(&err.text);

  int process_fd = open_process_fd(pid);
  size_t written = 0;
  bool ended = false;
  bool timed_out = false;
  bool failed = false;
  int failed_errno = 0;
  const uint64_t start = tick_ms();
  // One read buffer per run, on the heap: a thread-local one would be
  // cleared at the start of every thread and of the program itself.
  std::unique_ptr<char[]> read_buffer(new char[kReadChunk]);
  char* buffer = read_buffer.get();
  {
    PipeSignalGuard guard;
    for (;;) {
      int wait_ms = -1;
      if (timeout_ms > 0) {
        uint64_t elapsed = tick_ms() - start;
        if (elapsed > static_cast<uint64_t>(timeout_ms)) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(static_cast<uint64_t>(timeout_ms) - elapsed) + 1;
      }
      if (process_fd < 0 && (wait_ms < 0 || wait_ms > kPollSliceMs)) wait_ms = kPollSliceMs;

      struct pollfd fds[4];
      nfds_t count = 0;
      int in_slot = -1, out_slot = -1, err_slot = -1, end_slot = -1;
      if (parent_in >= 0) {
        in_slot = static_cast<int>(count);
        fds[count++] = {parent_in, POLLOUT, 0};
      }
      if (out.fd >= 0) {
        out_slot = static_cast<int>(count);
        fds[count++] = {out.fd, POLLIN, 0};
      }
      if (err.fd >= 0) {
        err_slot = static_cast<int>(count);
        fds[count++] = {err.fd, POLLIN, 0};
      }
      if (process_fd >= 0) {
        end_slot = static_cast<int>(count);
        fds[count++] = {process_fd, POLLIN, 0};
      }
      int ready = poll(fds, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failed = true;
        failed_errno = errno;
        break;
      }
      if (in_slot >= 0 && fds[in_slot].revents) {
        // Only as much as the pipe takes without blocking, so the loop keeps
        // collecting output while a program reads its input slowly.
        ssize_t n = write(parent_in, input + written, input_length - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The program closed its input without reading all of it.
          if (errno == EPIPE) guard.note_raised();
          written = input_length;
        }
        if (written >= input_length) close_fd(parent_in);
      }
      if (out_slot >= 0 && fds[out_slot].revents) out.read_once(buffer);
      if (out.over_limit) break;
      if (err_slot >= 0 && fds[err_slot].revents) err.read_once(buffer);
      if (end_slot >= 0) {
        if (fds[end_slot].revents) ended = true;
      } else {
        ended = child_has_ended(pid);
      }
      if (ended) {
        // Everything the program wrote before it ended is in the pipes now.
        out.drain(buffer);
        err.drain(buffer);
        break;
      }
    }
  }

  // The group is ended while the program is still unreaped, so its id
  // cannot belong to anyone else yet.
  if (timed_out || failed || out.over_limit) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  untrack_process_group(group_slot);
  close_fd(parent_in);
  close_fd(out.fd);
  close_fd(err.fd);
  close_fd(process_fd);
  int exit_code = reap(pid);

  run->output = out.text;
  run->errors = err.text;
  if (exit_code == kNoStatus) {
    run->end = PROCESS_FAILED;
    run->failure = os_error_message("waitpid");
  } else if (failed) {
    errno = failed_errno;
    run->end = PROCESS_FAILED;
    run->failure = os_error_message("poll");
  } else if (out.over_limit) {
    run->end = PROCESS_TOO_MUCH_OUTPUT;
  } else if (timed_out) {
    run->end = PROCESS_TIMED_OUT;
  } else {
    run->end = PROCESS_EXITED;
    run->exit_code = exit_code;
  }
}

}  // namespace tovelmark

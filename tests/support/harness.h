// What the end-to-end runners share: programs started in the background with
// their output in files, loopback sockets with bounded waits, and free ports.
// Every wait here has a deadline; every started process can be ended by pid.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

inline uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

inline void pause_ms(int ms) {
  struct timespec ts {
    ms / 1000, static_cast<long>(ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a running process holds, from /proc: open files, threads, resident
// memory in KiB (-1 when it cannot be read).
inline size_t count_entries(const std::string& path) {
  size_t n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline size_t open_files(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/fd"); }
inline size_t thread_count(pid_t pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }

inline long resident_kb(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The open files once the connections of earlier steps have gone: a server
// closes a connection when it sees the client's close, a moment after the
// client has moved on.
inline size_t settled_open_files(pid_t pid) {
  size_t last = open_files(pid);
  for (int round = 0; round < 20; ++round) {
    pause_ms(100);
    size_t now = open_files(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// A port nothing listens on right now (the system's choice for port 0).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A listening socket on 127.0.0.1:port, held by the caller; -1 on failure.
inline int hold_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to 127.0.0.1:port, or -1 when the connection does not
// come up within timeout_ms.
inline int connect_local(int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A connected socket to the Unix-domain socket at `path`, or -1.
inline int connect_unix(const std::string& path) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  path.copy(a.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends every byte; with `drip`, one byte per write and a short pause
// between, so the peer receives them in many packets.
inline bool send_bytes(int fd, const std::string& bytes, bool drip = false) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = drip ? 1 : bytes.size() - done;
    ssize_t sent = send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
    if (drip) pause_ms(1);
  }
  return true;
}

// Everything the peer sends until it closes. *ended is false when the
// deadline came first; a reset after data counts as the end.
inline std::string read_until_close(int fd, int timeout_ms, bool* ended) {
  std::string out;
  uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
  *ended = false;
  char buf[65536];
  for (;;) {
    uint64_t now = now_ms();
    if (now >= deadline) return out;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(deadline - now));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return out;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *ended = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(got));
  }
}

// One request on a fresh connection: the whole reply, or "" with *ok false.
inline std::string exchange(int port, const std::string& request, int timeout_ms, bool* ok) {
  *ok = false;
  int fd = connect_local(port, timeout_ms);
  if (fd < 0) return {};
  std::string reply;
  if (send_bytes(fd, request)) reply = read_until_close(fd, timeout_ms, ok);
  close(fd);
  return reply;
}

// A program running in the background in its own process group, with its
// standard output and error in files.
struct Background {
  pid_t pid = -1;
  std::string out_path, err_path;
  bool ended = false;
  int exit_code = -1;  // 128 + signal for a signalled end

  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }

  // Reaps the process when it has ended; true then.
  bool poll_end() {
    if (ended) return true;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r != pid) return false;
    ended = true;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
  }

  bool wait_end(int timeout_ms) {
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    while (!poll_end()) {
      if (now_ms() >= deadline) return false;
      pause_ms(5);
    }
    return true;
  }

  // Waits for the first line on standard output (a start-up line); false
  // when the process ended or the time ran out first.
  bool wait_first_line(int timeout_ms) {
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    while (out().find('\n') == std::string::npos) {
      if (poll_end() || now_ms() > deadline) return false;
      pause_ms(5);
    }
    return true;
  }

  // Ends the whole group at once and reaps the process.
  void kill_now() {
    if (pid <= 0 || ended) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    wait_end(10000);
  }
};

// Starts argv[0] with the environment `env` in `cwd`; output goes to the two
// files. pid -1 when it could not start.
inline Background start_background(const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::vector<std::string>& env, const std::string& out_path,
                                   const std::string& err_path) {
  Background b;
  b.out_path = out_path;
  b.err_path = err_path;
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> av, ev;
  for (std::string& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (std::string& s : vars) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return b;
  if (pid == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  setpgid(pid, pid);
  b.pid = pid;
  return b;
}

}  // namespace harness

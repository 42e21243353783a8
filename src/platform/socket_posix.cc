// POSIX form of the socket operations.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace tovelmark {

namespace {
// Narrowing to int loses nothing, because a descriptor is an int before it is stored in a Socket.
int fd_of(Socket s) { return static_cast<int>(s); }
// Connections that may wait for an accept.
constexpr int kListenBacklog = 32;
}  // namespace

// Sockets need no process-wide start on POSIX, so this reports success at once.
int network_start() { return 0; }
void network_stop() {}

// Returns a listening IPv4 socket, or kNoSocket with nothing left open. Port 0 lets the system
// choose a port, and *out_port then receives the chosen one; on failure it keeps the port asked
// for.
Socket listen_tcp(const char* host, int port, int* out_port) {
  if (out_port) *out_port = port;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this flag yields the wildcard address, so the server listens on every
  // interface; a given host overrides it.
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  // An empty host counts as none. Only the first address found is tried.
  if (getaddrinfo(host && *host ? host : nullptr, service, &hints, &found) != 0 || !found) return kNoSocket;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(found);
    return kNoSocket;
  }
  // Linux still refuses a second listener on the same address; this only
  // lets a restarted server bind while old connections sit in TIME_WAIT.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, kListenBacklog) == 0;
  // bind has read the address out of this list by now, so it can go whether or not the bind
  // worked.
  freeaddrinfo(found);
  if (!ok) {
    close(fd);
    return kNoSocket;
  }
  struct sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  // For a request of port 0 this is where the real number comes from, converted from network byte
  // order.
  if (out_port && getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) == 0)
    *out_port = ntohs(bound.sin_port);
  return fd;
}

namespace {

// *error = the formatted text, with the current system error's text for %s
// where `with_errno` asks for it.
void local_error(char** error, const char* format, const char* path, bool with_errno) {
  // A caller that passes null wants no text. Otherwise errno must still be the one of the failed
  // call when this runs.
  if (!error) return;
  char text[1024];
  if (with_errno)
    std::snprintf(text, sizeof text, format, path, std::strerror(errno));
  else
    std::snprintf(text, sizeof text, format, path);
  *error = heap_strdup(text);
}

}  // namespace

// Checks the path, clears away a dead socket file, binds, listens, then records which file was
// made so that remove_local_socket can recognise it.
Socket listen_local(const char* path, LocalSocketFile* file, char** error) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating null needs a byte too: with the 108 bytes Linux has here, a path of 107 fits
  // and one of 108 is refused.
  if (std::strlen(path) >= sizeof address.sun_path) {
    if (error) {
      char text[1024];
      std::snprintf(text, sizeof text, "%.900s: the path is too long for a unix socket (at most %zu bytes)", path,
                    sizeof address.sun_path - 1);
      *error = heap_strdup(text);
    }
    return kNoSocket;
  }
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  const struct sockaddr* where = reinterpret_cast<const struct sockaddr*>(&address);

  // What is there already: never anything but a socket file, and only one
  // that nobody listens on any more, is taken away.
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused as not a socket instead of being
  // followed.
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      local_error(error, "%.900s exists and is not a socket", path, false);
      return kNoSocket;
    }
    // Non-blocking, so that a listener whose queue is full answers EAGAIN instead of holding up
    // the start.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
      local_error(error, "cannot create the socket %.900s: %s", path, true);
      return kNoSocket;
    }
    int rc = connect(probe, where, sizeof address);
    // Saved before close, which may change errno.
    int connect_errno = errno;
    close(probe);
    // EAGAIN means a full queue, which still proves that somebody listens.
    if (rc == 0 || connect_errno == EAGAIN || connect_errno == EINPROGRESS) {
      local_error(error, "another program is already listening on %.900s", path, false);
      return kNoSocket;
    }
    errno = connect_errno;
    // Only a refused connection shows that the file has no listener. Another error, such as a lack
    // of permission, proves nothing, so the file stays.
    if (connect_errno != ECONNREFUSED) {
      local_error(error, "cannot use the socket %.900s: %s", path, true);
      return kNoSocket;
    }
    // ENOENT is fine: the file went away between the check and here, which is the result wanted.
    if (unlink(path) != 0 && errno != ENOENT) {
      local_error(error, "cannot replace the stale socket %.900s: %s", path, true);
      return kNoSocket;
    }
  } else if (errno != ENOENT) {
    local_error(error, "cannot use %.900s: %s", path, true);
    return kNoSocket;
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    local_error(error, "cannot create the socket %.900s: %s", path, true);
    return kNoSocket;
  }
  // The file is born with mode 0600, so no other user can connect even for
  // a moment. The mask is the process's: this runs before any other thread.
  mode_t mask = umask(0177);
  // bind creates the file, and the mask turns mode 0777 into 0600. The old mask is put back before
  // the result is looked at, so the failure path restores it too.
  int bound = bind(fd, where, sizeof address);
  int bind_errno = errno;
  umask(mask);
  if (bound != 0) {
    errno = bind_errno;
    local_error(error, "cannot create the socket %.900s: %s", path, true);
    close(fd);
    return kNoSocket;
  }
  // The second lstat reads the identity of the file that bind has just made.
  if (listen(fd, kListenBacklog) != 0 || lstat(path, &st) != 0) {
    // The message comes first because unlink and close may overwrite errno.
    local_error(error, "cannot listen on %.900s: %s", path, true);
    unlink(path);
    close(fd);
    return kNoSocket;
  }
  if (file) {
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
  }
  return fd;
}

// Deletes the path only while it still names the socket file that listen_local recorded. If
// another server has since put its own there, the device or inode differs and the file is kept.
void remove_local_socket(const char* path, const LocalSocketFile& file) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (static_cast<uint64_t>(st.st_dev) != file.device || static_cast<uint64_t>(st.st_ino) != file.inode) return;
  unlink(path);
}

// accept4 sets close-on-exec in the same step, so a program started on another thread at that
// moment cannot inherit the connection.
Socket accept_connection(Socket listener) {
  int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

void close_socket(Socket s) {
  if (s != kNoSocket) close(fd_of(s));
}

// Above 0 is the number of bytes, 0 the peer's orderly close, kRecvWouldBlock no data yet, -1 a
// failure. A time-out from set_io_timeouts also comes back as kRecvWouldBlock.
long recv_some(Socket s, void* buffer, size_t n) {
  for (;;) {
    ssize_t got = recv(fd_of(s), buffer, n, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRecvWouldBlock;
    return -1;
  }
}

// Returns 0 only when all n bytes have arrived. On -1 the buffer may be partly filled, and the
// bytes already taken are gone from the stream.
int recv_exact(Socket s, void* buffer, size_t n) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    // A time-out (EAGAIN on a blocking socket) is a failure like any other.
    ssize_t got = recv(fd_of(s), p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the peer closing before the full count, which is a failure here.
    if (got <= 0) return -1;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// send may take only part: of 10000 bytes it may accept 4096, and the loop goes on with the other
// 5904. On -1 some bytes may already have gone out.
int send_all(Socket s, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
    ssize_t sent = send(fd_of(s), p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return 0;
}

// Closes one direction only: the peer reads an end of stream, while its answer can still be
// received.
void shutdown_send(Socket s) { shutdown(fd_of(s), SHUT_WR); }

bool input_pending(Socket s) {
  char byte;
  // The byte is only peeked at, so the next receive still gets it. A closed peer gives 0 and
  // counts as nothing pending.
  ssize_t got = recv(fd_of(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got > 0;
}

int set_blocking_mode(Socket s, int non_blocking) {
  int flags = fcntl(fd_of(s), F_GETFL);
  if (flags < 0) return -1;
  // The other status flags are carried over, since F_SETFL replaces the whole set.
  flags = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(fd_of(s), F_SETFL, flags) == 0 ? 0 : -1;
}

int set_io_timeouts(Socket s, int milliseconds) {
  struct timeval tv;
  // 1500 ms becomes 1 second and 500000 microseconds. Zero in both fields means no time limit.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  int a = setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int b = setsockopt(fd_of(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return a == 0 && b == 0 ? 0 : -1;
}

int set_no_delay(Socket s) {
  int on = 1;
  return setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

// Returns how many entries are readable, 0 on a time-out and -1 on an error. A negative time-out
// waits without limit.
int wait_readable(SocketWait* entries, size_t count, int timeout_ms) {
  std::vector<struct pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = fd_of(entries[i].socket);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
    entries[i].readable = false;
  }
  int rc = poll(fds.data(), static_cast<nfds_t>(count), timeout_ms);
  // An interrupted wait looks like a time-out with no entry marked, so the caller gets a chance to
  // check its stop flag.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    // Hang-ups and errors count as readable: the next receive reports them.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      entries[i].readable = true;
      ++ready;
    }
  }
  return ready;
}

// Both ends are non-blocking: a read from an empty one gives kRecvWouldBlock through recv_some
// instead of waiting.
int socket_pair(Socket pair[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -1;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return 0;
}

}  // namespace tovelmark

// Windows form of the socket operations: Winsock 2.2. Every socket is made
// without the inherit flag, so programs started by modules never hold one.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <cstdio>
#include <vector>

#include "platform/win32_internal.h"

namespace tovelmark {

namespace {
SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }

// run_process starts programs with handle inheritance switched on, so an inheritable socket could
// otherwise end up in a child and keep the connection open there.
void keep_from_children(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }
}  // namespace

// Winsock calls fail until this has succeeded, so it has to come before any other function here
// that uses a socket.
int network_start() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

// Balances one successful network_start; Winsock counts the starts and shuts down at the last
// cleanup.
void network_stop() { WSACleanup(); }

// Port 0 asks the system for a free port, which *out_port then receives. A failure returns
// kNoSocket with the socket closed.
Socket listen_tcp(const char* host, int port, int* out_port) {
  if (out_port) *out_port = port;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host && *host ? host : nullptr, service, &hints, &found) != 0 || !found) return kNoSocket;
  // The flag applies from creation on, so there is no moment in which a program started by another
  // thread could inherit the socket.
  SOCKET s = WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    freeaddrinfo(found);
    return kNoSocket;
  }
  keep_from_children(s);
  // No other socket may bind this address and port, and this one does not
  // take over an address in use.
  BOOL on = TRUE;
  // The exclusive option has to be set before bind to have an effect; if it cannot be set, there
  // is no listener.
  bool ok = setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0 &&
            bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 && listen(s, 32) == 0;
  freeaddrinfo(found);
  if (!ok) {
    closesocket(s);
    return kNoSocket;
  }
  struct sockaddr_in bound = {};
  int length = sizeof bound;
  if (out_port && getsockname(s, reinterpret_cast<struct sockaddr*>(&bound), &length) == 0)
    *out_port = ntohs(bound.sin_port);
  return static_cast<Socket>(s);
}

// No Unix-domain sockets here: the daemon's --socket gets the one message a
// Windows user needs.
Socket listen_local(const char*, LocalSocketFile*, char** error) {
  if (error) *error = heap_strdup("unix sockets are not supported on Windows; use --port");
  return kNoSocket;
}

// listen_local makes no file on Windows, so there is nothing to remove.
void remove_local_socket(const char*, const LocalSocketFile&) {}

Socket accept_connection(Socket listener) {
  SOCKET s = accept(sock_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // accept has no parameter for this, so the inherit flag is cleared afterwards.
  keep_from_children(s);
  return static_cast<Socket>(s);
}

void close_socket(Socket s) {
  if (s != kNoSocket) closesocket(sock_of(s));
}

// Returns the bytes read, 0 when the peer has closed, kRecvWouldBlock when a non-blocking socket
// has no data, else -1. A receive time-out has an error code of its own in Winsock and so gives -1
// here.
long recv_some(Socket s, void* buffer, size_t n) {
  // Winsock takes the length as an int, so a larger request is cut to 1 GiB; a short read is a
  // normal result for the caller.
  int want = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  int got = recv(sock_of(s), static_cast<char*>(buffer), want, 0);
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kRecvWouldBlock : -1;
}

// Succeeds only with all n bytes. The cap limits one call, not the total: 3 GiB takes at least
// three rounds.
int recv_exact(Socket s, void* buffer, size_t n) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    int want = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int got = recv(sock_of(s), p, want, 0);
    if (got <= 0) return -1;  // closed, failed or timed out
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// Repeats until everything is handed to the system. After -1 the peer may have received a part, so
// the stream cannot simply be resumed.
int send_all(Socket s, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    int want = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int sent = send(sock_of(s), p, want, 0);
    if (sent <= 0) return -1;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return 0;
}

void shutdown_send(Socket s) { shutdown(sock_of(s), SD_SEND); }

bool input_pending(Socket s) {
  u_long waiting = 0;
  // FIONREAD reports the count of unread bytes without taking them. A peer that closed with
  // nothing left unread gives 0, thus false.
  return ioctlsocket(sock_of(s), FIONREAD, &waiting) == 0 && waiting > 0;
}

int set_blocking_mode(Socket s, int non_blocking) {
  u_long mode = non_blocking ? 1 : 0;
  return ioctlsocket(sock_of(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int set_io_timeouts(Socket s, int milliseconds) {
  // Winsock wants a DWORD of milliseconds here, not a timeval. Zero means no time limit, and
  // negative values are mapped to it.
  DWORD ms = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  int a = setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  int b = setsockopt(sock_of(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  return a == 0 && b == 0 ? 0 : -1;
}

int set_no_delay(Socket s) {
  BOOL on = TRUE;
  return setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}

int wait_readable(SocketWait* entries, size_t count, int timeout_ms) {
  for (size_t i = 0; i < count; ++i) entries[i].readable = false;
  // WSAPoll rejects an empty set with an error, so the wait is done by sleeping.
  if (count == 0) {
    sleep_ms(timeout_ms);
    return 0;
  }
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = sock_of(entries[i].socket);
    fds[i].events = POLLRDNORM;
    fds[i].revents = 0;
  }
  int rc = WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms);
  if (rc < 0) return -1;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    // Hang-ups and errors count as readable: the next receive reports them.
    if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) {
      entries[i].readable = true;
      ++ready;
    }
  }
  return ready;
}

int socket_pair(Socket pair[2]) {
  // No socket pairs on Windows: two ends of one loopback connection, made
  // through a listener that exists only for this.
  Socket listener = listen_tcp("127.0.0.1", 0, nullptr);
  if (listener == kNoSocket) return -1;
  struct sockaddr_in address = {};
  int length = sizeof address;
  SOCKET a = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;
  // The listener was bound to port 0, so the port to connect to has to be read back from it.
  bool ok = getsockname(sock_of(listener), reinterpret_cast<struct sockaddr*>(&address), &length) == 0;
  if (ok) {
    a = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // The connection completes in the listener's queue before accept is called, which lets one
    // thread play both sides.
    ok = a != INVALID_SOCKET && connect(a, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
  }
  if (ok) {
    b = accept(sock_of(listener), nullptr, nullptr);
    ok = b != INVALID_SOCKET;
  }
  // An accepted connection does not depend on its listener, which can go on success and failure
  // alike.
  closesocket(sock_of(listener));
  if (!ok) {
    // Only a can need closing: accept is the last step that can fail, and then b is not a socket.
    if (a != INVALID_SOCKET) closesocket(a);
    return -1;
  }
  keep_from_children(a);
  keep_from_children(b);
  u_long on = 1;
  // Set only now, because connect and accept above rely on blocking. Afterwards both ends behave
  // like the POSIX pair.
  ioctlsocket(a, FIONBIO, &on);
  ioctlsocket(b, FIONBIO, &on);
  pair[0] = static_cast<Socket>(a);
  pair[1] = static_cast<Socket>(b);
  return 0;
}

}  // namespace tovelmark

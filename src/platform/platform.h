// Everything tovelmark asks of the operating system, apart from sockets and
// the external command runner. Paths and texts are UTF-8 with "/" separators.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "foundation/foundation.h"

namespace tovelmark {

// Opens a file by UTF-8 path; mode is "rb" or "wb". Null on failure.
FILE* open_file_utf8(const char* path, const char* mode);

// The path made absolute against the current directory, then normalised.
// Falls back to normalising the path as given; never fails.
char* platform_full_path(Arena& arena, const char* path);

// Heap copy of an environment variable, or null when it is not set.
char* env_get(const char* name);

// 0 and *is_directory when the path exists; -1 otherwise.
int file_status(const char* path, int* is_directory);

// Calls `callback` with every entry name except "." and "..", in the order the
// system delivers them. A non-zero callback result stops the walk (result 1);
// 0 after all entries; -1 when the directory cannot be opened.
int list_directory(const char* directory, int (*callback)(const char* name, void* user), void* user);

// Creates each missing directory along the path (mode 0700 for new ones when
// `private_mode` is set, else 0777 before the umask). 0 or -1.
int make_directories(const char* path, bool private_mode = false);

// Deletes one file; 0 on success.
int remove_file(const char* path);

// Tells the user something: standard error when there is one to write to,
// otherwise a message window when a display is available.
void show_message(const char* text);

// Asks the desktop to open the URL in the default browser; 0 or -1.
int open_url(const char* url);

uint32_t current_pid();
uint64_t tick_ms();
void sleep_ms(int milliseconds);

// 1 when the process exists and runs this program; 0 when pid <= 0, no such
// process or another program; -1 when it cannot be told.
int process_is_server_program(int64_t pid);

// Ends a process: 1 when it did not exist (or pid <= 0); 0 when it was ended;
// -1 when it could not be.
int terminate_process(int64_t pid);

// Runs `worker(argument)` on min(count, 64) threads, the calling thread
// included, and waits for all of them. -1 without a worker, else 0.
int run_worker_pool(int count, void (*worker)(void* argument), void* argument);

// SIGINT and SIGTERM set *flag to 1; SIGPIPE is ignored.
void install_stop_signals(std::atomic<int>* flag);

// ---------------------------------------------------------------------------
// Sockets: IPv4 TCP for the HTTP server and the render daemon. Every socket
// is closed on exec, so programs started by modules never inherit one.

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// Starts and stops the system's network stack (nothing to do on POSIX).
// 0 or -1.
int network_start();
void network_stop();

// A listening IPv4 socket on host:port (port 0: a free port chosen by the
// system), backlog 32; *out_port is the port it got. kNoSocket on failure.
Socket listen_tcp(const char* host, int port, int* out_port);

// One waiting connection, or kNoSocket (none waiting, or an error).
Socket accept_connection(Socket listener);
void close_socket(Socket s);

// Receives up to n bytes: the count, 0 when the peer closed, -1 on an error
// or time-out, kRecvWouldBlock when a non-blocking socket has nothing yet.
inline constexpr long kRecvWouldBlock = -2;
long recv_some(Socket s, void* buffer, size_t n);
// 0 when exactly n bytes arrived; -1 when the peer closed or an error or
// time-out came first.
int recv_exact(Socket s, void* buffer, size_t n);
// 0 when all n bytes went out; -1 otherwise.
int send_all(Socket s, const void* bytes, size_t n);
// Ends our sending half: the peer reads the end of the data.
void shutdown_send(Socket s);
// Whether bytes are waiting to be read (checked without waiting).
bool input_pending(Socket s);

int set_blocking_mode(Socket s, int non_blocking);
// Both the receive and the send time-out.
int set_io_timeouts(Socket s, int milliseconds);
int set_no_delay(Socket s);

// Waits until one of the sockets is readable (or closed by the peer), at most
// timeout_ms. Sets `readable` on each entry; returns how many are, 0 after
// the time-out or an interruption, -1 on an error.
struct SocketWait {
  Socket socket;
  bool readable;
};
int wait_readable(SocketWait* entries, size_t count, int timeout_ms);

// Two connected sockets, for waking a thread that waits on sockets. 0 or -1.
int socket_pair(Socket pair[2]);

// ---------------------------------------------------------------------------
// Links, for the server's rule on links that leave the served tree.

// The path with every link resolved, or null when it does not exist.
char* platform_real_path(Arena& arena, const char* path);
// 1 when the path itself is a symbolic link, 0 when it is something else, -1
// when it does not exist. *owned: the link belongs to the user running us.
int link_status(const char* path, bool* owned);

}  // namespace tovelmark

// Everything tovelmark asks of the operating system. Paths and texts are
// UTF-8 with "/" separators. Each system has its own implementation files,
// chosen by the build: platform_posix.cc (and the other *_posix.cc) here,
// platform_win32.cc for the Windows build. Nothing else in the program
// includes a system header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/foundation.h"

namespace tovelmark {

// ---------------------------------------------------------------------------
// Memory and the end of the process.

// Freed heap memory stays with the process instead of going back to the
// system, so the next document or request reuses pages instead of faulting in
// fresh ones (page faults are the dominant cost of a parse otherwise). Blocks
// of kHeapMappedSize and more are still mapped afresh. Called once at the
// start of a program; it changes speed, never results.
void heap_keep_freed_memory();
constexpr size_t kHeapMappedSize = size_t{32} << 20;
// For a long-running process: at most `bytes` of freed memory stay with each
// of the allocator's heaps, and heap_return_free_memory gives the rest of the
// free memory back to the system, so that the process returns to its idle
// size after a large piece of work.
void heap_keep_at_most(size_t bytes);
void heap_return_free_memory();
// Asks the system to back the whole 2 MiB pages inside [p, p+n) with huge
// pages before they are first written: a large buffer otherwise costs a
// page fault every 4 KiB. Blocks under 4 MiB are left as they are.
void heap_prefer_huge_pages(void* p, size_t n);

// Writes the n bytes of `text` to standard error in one unbuffered write and
// ends the process with `code` at once: nothing is flushed and no handler
// runs, so it works with no memory left.
[[noreturn]] void exit_at_once(const char* text, size_t n, int code);

// Makes the console speak UTF-8 before anything is read or written: the
// console's input and output code pages where the system has them, and the
// standard streams pass bytes through unchanged (no line-end translation).
// Called once by the program's entry; nothing to do on POSIX.
void console_start();

#ifdef _WIN32
// The boundary to the system's UTF-16 strings (Windows only). Heap strings
// the caller frees; null when the text cannot be converted.
wchar_t* utf8_to_wide(const char* text);
char* wide_to_utf8(const wchar_t* text);
#endif

// ---------------------------------------------------------------------------
// Files and directories.

// Opens a file by UTF-8 path; mode is "rb" or "wb". Null on failure.
FILE* open_file_utf8(const char* path, const char* mode);

// Opens a file for reading ("rb"), links followed, but only a plain file:
// a pipe would block the reader and a device may never end, so those (and
// directories) give null without a byte read. *status says why.
enum ReadOpenStatus : int32_t {
  READ_OPENED = 0,
  READ_CANNOT_OPEN = 1,
  READ_DIRECTORY = 2,
  READ_NOT_PLAIN = 3,  // a pipe, a device, a socket
};
FILE* open_plain_file(const char* path, int32_t* status);
// The size of the file behind an open stream, or -1 when it cannot be told.
int64_t open_file_size(FILE* f);

// Writes a whole file so that it is either complete or untouched: the bytes
// go to a new file beside the target, which is renamed over it once all of
// them are written and flushed to disk. On failure the old file stays and
// the new one is removed (also when a stop signal ends the process
// meanwhile). A target that exists but is no plain file (a device, a pipe)
// is written directly, as it cannot be replaced.
enum WriteFlags : int32_t {
  // The path itself is replaced, even a link there; nothing is written
  // through a link.
  WRITE_NO_FOLLOW = 1,
  // Nothing that exists at the path (a link included) is replaced.
  WRITE_NO_REPLACE = 2,
};
enum WriteOutcome : int32_t {
  WRITE_DONE = 0,
  WRITE_CANNOT_CREATE = 1,  // the file (or its temporary twin) cannot be made
  WRITE_FAILED = 2,         // writing, flushing or the rename failed
  WRITE_EXISTS = 3,         // WRITE_NO_REPLACE, and something is there
};
int32_t write_file_replacing(const char* path, const void* bytes, size_t n, int32_t flags);

// Who may change a configuration file: 0 when it (and a link it was found
// by) belongs to the user running us or to the superuser and no other user
// may write it; otherwise the reason, a static text; -1 (and "*reason"
// null) when it cannot be told.
int file_trust(const char* path, const char** reason);

// The path made absolute against the current directory, then normalised.
// Falls back to normalising the path as given; never fails.
char* platform_full_path(Arena& arena, const char* path);

// The path with every link resolved, in the arena, or null when it does not
// exist or cannot be resolved. Two names of one directory give one result.
char* platform_real_path(Arena& arena, const char* path);

// 1 when the path itself is a symbolic link, 0 when it is something else, -1
// when it does not exist. *owned: the link belongs to the user running us.
// For the server's rule on links that leave the served tree.
int link_status(const char* path, bool* owned);

// 0 and *is_directory when the path exists; -1 otherwise.
int file_status(const char* path, int* is_directory);

// True when the path names a plain file (links followed): not a directory,
// a pipe or a device.
bool is_plain_file(const char* path);

// Size of the plain file behind standard input, or -1 when it is something
// else (a pipe, a terminal) or cannot be told.
int64_t standard_input_file_size();

// True unless standard output and standard error are known to lead to two
// different places: then the order of what is written to each cannot be
// seen, and output may go before messages that are printed later.
bool standard_streams_may_meet();

// Calls `callback` with every entry name except "." and "..", in the order the
// system delivers them. A non-zero callback result stops the walk (result 1);
// 0 after all entries; -1 when the directory cannot be opened.
int list_directory(const char* directory, int (*callback)(const char* name, void* user), void* user);

// Creates each missing directory along the path (mode 0700 for new ones when
// `private_mode` is set, else 0777 before the umask). 0 or -1.
int make_directories(const char* path, bool private_mode = false);

// Deletes one file; 0 on success.
int remove_file(const char* path);

// Creates one directory whose parent exists: 0 when it was made, 1 when
// something of that name is already there, -1 on any other failure.
int make_directory(const char* path);

// Renames a file or directory in one step; `to` may be an empty directory
// or a file, which is replaced. 0 or -1.
int rename_path(const char* from, const char* to);

// Swaps two existing paths in one step, so that nobody looking sees either
// name missing. -1 when the system or the file system cannot; the caller
// then renames in two steps.
int exchange_paths(const char* a, const char* b);

// Deletes a directory with everything below it. Links are deleted, never
// followed, and other file systems mounted below it are not entered. 0, or
// -1 when anything could not be deleted.
int remove_tree(const char* path);

// Gives an existing file a second name. 0 or -1.
int make_hard_link(const char* existing, const char* link);

// Copies the bytes of a plain file into a new file at `to` (one already
// there is replaced); the copy keeps the file's modification time. 0, or -1
// with *error (heap) saying why.
int copy_file(const char* from, const char* to, char** error);

// 1 when both paths name the same file (two names of one file), 0 when
// they do not, -1 when either is missing.
int same_file(const char* a, const char* b);

// Size and modification time (nanoseconds since 1970) of the file behind the
// path, links followed. 0 or -1.
int file_stamp(const char* path, int64_t* size, int64_t* modified_ns);

// The system-global configuration file's path (a static text), or null where
// the system has none.
const char* system_config_path();

// ---------------------------------------------------------------------------
// Environment, user and desktop.

// Heap copy of an environment variable, or null when it is not set.
char* env_get(const char* name);

// Tells the user something: standard error when there is one to write to,
// otherwise a message window when a display is available.
void show_message(const char* text);

// Asks the desktop to open the URL in the default browser; 0 or -1.
int open_url(const char* url);

// Asks the user one question in a small modal window titled `title` (null:
// "Tovelmark") with `count` buttons, button 0 the default. The index of the
// chosen button; -1 when the window was dismissed without a choice (Escape,
// the close box); -2 when no window can be shown (count outside 1 to 4, no
// button list, no display or window library, or the display went away
// before an answer). Line feeds in the message break lines.
int choice_dialog(const char* title, const char* message, const char* const* buttons, int count);

// ---------------------------------------------------------------------------
// Time, processes and threads.

uint32_t current_pid();
// Processors this process may run on; at least 1.
int processor_count();
uint64_t tick_ms();
void sleep_ms(int milliseconds);

// 1 when the process exists and runs this program; 0 when pid <= 0, no such
// process or another program; -1 when it cannot be told.
int process_is_server_program(int64_t pid);

// Ends a process: 1 when it did not exist (or pid <= 0); 0 when it was ended;
// -1 when it could not be.
int terminate_process(int64_t pid);

// Runs `worker(argument)` on min(count, kMaxWorkers) threads, the calling
// thread included, and waits for all of them. -1 without a worker, else 0.
int run_worker_pool(int count, void (*worker)(void* argument), void* argument);

// The stop signals of a command that runs to its end: SIGINT, SIGTERM and
// SIGHUP end every program a module started (its whole process group) and
// remove a half-written output file, then end this process as the signal
// would have. A write past the file size limit fails instead of ending the
// process. Installed once at the start of the program.
void install_interrupt_cleanup();

// Output written while the program still has work to do: a reader that has
// gone away makes the write fail instead of ending the program there (and
// then), so the messages still come out; pipe_signal_release then ends the
// program as that reader's going would have (SIGPIPE, unless it is ignored).
// Nothing to do where there is no such signal.
void pipe_signal_hold();
void pipe_signal_release();

// The stop signals of a server: SIGINT, SIGTERM and SIGHUP set *flag to 1
// and end every program a module started, and modules started afterwards are
// ended at once, so the server stops without waiting for them; SIGPIPE is
// ignored.
void install_stop_signals(std::atomic<int>* flag);

// ---------------------------------------------------------------------------
// External programs.

// The argument vector that runs a command line through the system's shell,
// null-terminated in `argv`. argv[0] is null where there is no shell.
void shell_command_argv(const char* command_line, const char* argv[4]);

enum ProcessEnd : int32_t {
  PROCESS_NOT_STARTED = 0,      // `failure` says why
  PROCESS_EXITED = 1,           // `exit_code` holds its exit code
  PROCESS_TIMED_OUT = 2,        // ended by the time limit, with all it started
  PROCESS_FAILED = 3,           // started, but waiting for it failed; `failure` says why
  PROCESS_TOO_MUCH_OUTPUT = 4,  // ended, with all it started, past `output_limit`
};

// One run of a program. `output` holds all of its standard output, `errors`
// the first `error_keep` bytes of its standard error; both are initialised
// and owned by the record (textbuf_free them). `failure` is a heap string.
struct ProcessRun {
  int32_t end;
  int32_t exit_code;  // a program ended by a signal counts as 128 + the signal
  TextBuf output;
  TextBuf errors;
  char* failure;
};

// Starts argv[0] (searched on the PATH) in `working_dir` (or the current
// directory when null or empty), writes the input to its standard input,
// collects its output until it ends, and ends it together with everything it
// started once `timeout_ms` (when above 0) has passed, or once its standard
// output goes past `output_limit` bytes (when above 0). The stop signals end
// it too (install_interrupt_cleanup, install_stop_signals).
void run_process(const char* working_dir, const char* const* argv, const char* input, size_t input_length,
                 int timeout_ms, size_t error_keep, size_t output_limit, ProcessRun* run);

// Heap string "<operation> failed (error N)" with the last system error.
char* os_error_message(const char* operation);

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

// A listening Unix-domain socket at `path` (a file only its owner may
// connect to, from the moment it exists), backlog 32. A socket file that no
// one listens on any more is replaced; a live one, or a path that is not a
// socket, is left alone and refused. *file identifies the file made, for
// remove_local_socket. kNoSocket with *error (heap) on failure; on systems
// without Unix-domain sockets it always fails.
struct LocalSocketFile {
  uint64_t device;
  uint64_t inode;
};
Socket listen_local(const char* path, LocalSocketFile* file, char** error);
// Removes the socket file, unless something else has taken its place.
void remove_local_socket(const char* path, const LocalSocketFile& file);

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

}  // namespace tovelmark

// Windows form of the platform operations: not written yet. Every operation
// is here so that the rest of the program builds for Windows, and each one
// answers with the failure its contract names (or does nothing where it has
// none), so a Windows build runs its documents through the parser and the
// renderers but reaches nothing of the system. The real forms come with the
// Windows port.
#include <cstdlib>

#include "platform/platform.h"

namespace tovelmark {

namespace {
constexpr const char* kNotAvailable = "not available on this system yet";
}  // namespace

void heap_keep_freed_memory() {}

void heap_keep_at_most(size_t) {}

void heap_return_free_memory() {}

void heap_prefer_huge_pages(void*, size_t) {}

void exit_at_once(const char* text, size_t n, int code) {
  std::fwrite(text, 1, n, stderr);
  std::_Exit(code);
}

FILE* open_file_utf8(const char*, const char*) { return nullptr; }

FILE* open_plain_file(const char*, int32_t* status) {
  if (status) *status = READ_CANNOT_OPEN;
  return nullptr;
}

int32_t write_file_replacing(const char*, const void*, size_t, int32_t) { return WRITE_CANNOT_CREATE; }

int file_trust(const char*, const char** reason) {
  if (reason) *reason = nullptr;
  return -1;
}

char* platform_full_path(Arena& arena, const char* path) { return path_normalize(arena, path); }

char* platform_real_path(Arena&, const char*) { return nullptr; }

int link_status(const char*, bool*) { return -1; }

int file_status(const char*, int*) { return -1; }

bool is_plain_file(const char*) { return false; }

int64_t standard_input_file_size() { return -1; }

int list_directory(const char*, int (*)(const char*, void*), void*) { return -1; }

int make_directories(const char*, bool) { return -1; }

int remove_file(const char*) { return -1; }

const char* system_config_path() { return nullptr; }

char* env_get(const char*) { return nullptr; }

void show_message(const char* text) { print_message(stderr, "%s\n", text ? text : ""); }

int open_url(const char*) { return -1; }

int choice_dialog(const char*, const char*, const char* const*, int) { return -2; }

uint32_t current_pid() { return 0; }

uint64_t tick_ms() { return 0; }

void sleep_ms(int) {}

int process_is_server_program(int64_t) { return -1; }

int terminate_process(int64_t) { return -1; }

int run_worker_pool(int, void (*)(void*), void*) { return -1; }

void install_interrupt_cleanup() {}

void install_stop_signals(std::atomic<int>*) {}

void shell_command_argv(const char*, const char* argv[4]) { argv[0] = nullptr; }

void run_process(const char*, const char* const*, const char*, size_t, int, size_t, size_t, ProcessRun* run) {
  run->end = PROCESS_NOT_STARTED;
  run->exit_code = 0;
  textbuf_init(&run->output);
  textbuf_init(&run->errors);
  run->failure = os_error_message("CreateProcess");
}

// Sockets: the network stack never starts, so no server is ever reached.

int network_start() { return -1; }

void network_stop() {}

Socket listen_tcp(const char*, int port, int* out_port) {
  if (out_port) *out_port = port;
  return kNoSocket;
}

// The daemon's --socket answers with the one message a Windows user needs.
Socket listen_local(const char*, LocalSocketFile*, char** error) {
  if (error) *error = heap_strdup("unix sockets are not supported on Windows; use --port");
  return kNoSocket;
}

void remove_local_socket(const char*, const LocalSocketFile&) {}

Socket accept_connection(Socket) { return kNoSocket; }

void close_socket(Socket) {}

long recv_some(Socket, void*, size_t) { return -1; }

int recv_exact(Socket, void*, size_t) { return -1; }

int send_all(Socket, const void*, size_t) { return -1; }

void shutdown_send(Socket) {}

bool input_pending(Socket) { return false; }

int set_blocking_mode(Socket, int) { return -1; }

int set_io_timeouts(Socket, int) { return -1; }

int set_no_delay(Socket) { return -1; }

int wait_readable(SocketWait* entries, size_t count, int) {
  for (size_t i = 0; i < count; ++i) entries[i].readable = false;
  return -1;
}

int socket_pair(Socket[2]) { return -1; }

char* os_error_message(const char* operation) {
  TextBuf text;
  textbuf_init(&text);
  textbuf_printf(&text, "%s failed (%s)", operation ? operation : "", kNotAvailable);
  return textbuf_take(&text);
}

}  // namespace tovelmark
